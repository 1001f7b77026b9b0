/* Module entry: what libobs looks up in win-tolva. */
#include "module_entry.h"

#include "desk.h"
#include "game_list.h"
#include "idle_duties.h"
#include "inject.h"
#include "mapper.h"
#include "pad_front.h"
#include "plugin_settings.h"
#include "rtsp_common.h"
#include "rtsp_output.h"
#include "secure_mode.h"
#include "service_client.h"

#include <obs-module.h>
#include <util/platform.h>
#include <util/profiler.h>

#include <atomic>

static obs_module_t *module_pointer;

MODULE_EXPORT void obs_module_set_pointer(obs_module_t *module);
void obs_module_set_pointer(obs_module_t *module)
{
	module_pointer = module;
}

obs_module_t *obs_current_module(void)
{
	return module_pointer;
}

MODULE_EXPORT uint32_t obs_module_ver(void);
uint32_t obs_module_ver(void)
{
	return 0x01060010;
}

OBS_MODULE_USE_DEFAULT_LOCALE("win-tolva", "en-US")

MODULE_EXPORT const char *obs_module_name(void)
{
	return "win-tolva";
}

static std::atomic<bool> default_pad_plugged{false};

void plug_default_pad(void)
{
	if (default_pad_plugged.load())
		return;
	uint32_t slot = (uint32_t)plugin_settings_get()->main_controller_id;
	if (XOutputPlugIn(slot) == 0)
		default_pad_plugged.store(true);
}

void connect_default_keyboard(void)
{
	inject_keyboard_connect(plugin_settings_get()->keyboard_id);
}

bool obs_module_load(void)
{
	blog(LOG_INFO, "win-tolva loaded");
	char *dir = obs_module_get_config_path(obs_current_module(), "");
	if (dir) {
		os_mkdirs(dir);
		bfree(dir);
	}
	/* A module loaded again in the same process starts its threads
	 * again. */
	service_client_resume();
	game_list_resume_icon_report();
	secure_mode_resume_watch();
	idle_duties_resume_hooks();
	rtsp_output_register();
	rtsp_common_register();
	plug_default_pad();
	connect_default_keyboard();
	mapper_init();
	return true;
}

void obs_module_unload(void)
{
	blog(LOG_INFO, "win-tolva unloaded");
	/* The module's own threads end before the module: the service's
	 * requests first (their transfers stop at once), then the icon report
	 * (whose report is such a transfer), secure mode's watch and the hook
	 * thread (once the hooks asked for are ended or started). */
	service_client_stop();
	game_list_stop_icon_report();
	secure_mode_stop_watch();
	idle_duties_stop_hooks();
	uint32_t slot = (uint32_t)plugin_settings_get()->main_controller_id;
	XOutputUnPlug(slot);
	XOutputUnPlug(slot + 1);
	pad_front_shutdown();
	inject_keyboard_disconnect();
	mapper_clear();
	/* The private desktop's X server goes with the module. */
	plat::desk_close_all();
	profiler_stop();
}
