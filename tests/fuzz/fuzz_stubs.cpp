// Stand-ins for what the command handler calls outside the code under test:
// two games (one hidden, one with an icon file), and no-op host duties.
#include "address_helpers.h"
#include "desk.h"
#include "game_launch.h"
#include "game_list.h"
#include "http_session.h"
#include "idle_duties.h"
#include "plugin_settings.h"
#include "process_cleanup.h"
#include "rtsp_client.h"
#include "secure_mode.h"
#include "service_client.h"

#include <obs-module.h>

#include <glib.h>

#include <stdio.h>
#include <string.h>

// Set by the fuzzer's initialisation to the path of a small file. game_icon_path copies it only
// for the hash name "icon".
char fuzz_icon_path[260];

void game_list_foreach(game_list_callback callback, void *param)
{
	// The two games are static and are rewritten on every call, so each callback sees the same
	// names and flags. The first name contains literal "&amp;" text.
	static game_info games[2];
	snprintf(games[0].name, sizeof(games[0].name), "Game &amp; One");
	snprintf(games[0].hash_name, sizeof(games[0].hash_name), "icon");
	games[0].pid = 7;
	snprintf(games[1].name, sizeof(games[1].name), "Hidden");
	snprintf(games[1].hash_name, sizeof(games[1].hash_name), "hidden");
	// Only the second game is marked hidden. The first carries pid 7.
	games[1].hidden = 1;
	for (game_info &g : games)
		callback(param, g.name, &g);
}

void game_icon_path(const char *hash_name, char *path)
{
	// Any other hash name leaves path untouched.
	if (strcmp(hash_name, "icon") == 0)
		snprintf(path, 260, "%s", fuzz_icon_path);
}

bool launch_game(const char *, const char *, char *icon_hash, const char *)
{
	// Every launch reports success with the same 32-character hex icon hash, written into a buffer
	// assumed to hold 260 bytes.
	snprintf(icon_hash, 260, "0123456789abcdef0123456789abcdef");
	return true;
}


int kill_all_process(int)
{
	return 0;
}

void close_launcher_windows(void) {}

int cancel_launcher(void)
{
	return 0;
}

bool enter_secure_mode(void)
{
	return true;
}

void attach_thread_to_active_desktop(void)
{
}

void set_auto_close(bool)
{
}

const char *host_uuid_get(void)
{
	return "fuzz-host";
}

void report_session_status(struct client_session *, bool, int)
{
}

void notify_match_code_cleared(void)
{
}

void notify_matched_client(struct client_session *)
{
}

bool session_report_done(void *)
{
	return true;
}

// Returning false means no host check is started, so done is never called.
bool host_checker(const char *, const char *, host_request_done, void *)
{
	return false;
}

const struct plugin_settings *plugin_settings_get(void)
{
	// Zero-initialised once. Only sip_host is filled, and it is set again on each call.
	static plugin_settings settings = {};
	settings.sip_host = "sip.fuzz.invalid";
	return &settings;
}

uint32_t rtsp_client_count_get(void)
{
	return 0;
}

obs_module_t *obs_current_module(void)
{
	return nullptr;
}

char *get_local_ip_for(int, const char *)
{
	// Each call returns a new GLib string holding an address from the range reserved for
	// documentation.
	return g_strdup("192.0.2.1");
}

void rtsp_client_follow_session(struct rtsp_client *, const struct client_session *, bool) {}

namespace plat {

std::string desk_thread()
{
	return std::string();
}

void desk_set_thread(const std::string &) {}

} // namespace plat
