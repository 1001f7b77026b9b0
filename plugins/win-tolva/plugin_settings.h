/* The module's global settings, read once from config.ini. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#define PLUGIN_PATH_MAX 260

struct plugin_settings {
	char local_ip[PLUGIN_PATH_MAX];
	bool reboot_disabled;
	int32_t forced_keyint;
	int32_t leave_secure_mode_seconds;
	bool ice_lite_mode;
	const char *web_host;
	const char *sip_host;
	const char *stun_host;
	const char *stun_fallback_address;
	int32_t multi_seat;
	int32_t keyboard_id;
	int32_t main_controller_id;
	bool disable_local_server;
	bool enable_hook_idle;
	char hook_idle[PLUGIN_PATH_MAX];
	bool enable_hook_busy;
	char hook_busy[PLUGIN_PATH_MAX];
	bool enable_sandboxie;
	char sandboxie_cmdline[PLUGIN_PATH_MAX];
	char sip_password[PLUGIN_PATH_MAX];
};

/* The record; read from config.ini on the first call that can open it. The
 * returned record never changes afterwards. */
const struct plugin_settings *plugin_settings_get(void);

/* Fills `out` with the defaults and the values of config.ini at `path`,
 * creating an empty file when there is none. Returns false when the file can
 * neither be opened nor created; `out` then holds the defaults. */
bool plugin_settings_read(const char *path, struct plugin_settings *out);

/* The web host of the default endpoint set, whatever the marker file says. */
const char *plugin_settings_default_web_host(void);

/* Forgets what was read so the next plugin_settings_get reads the file again.
 * Only for tests: callers must hold no pointer from an earlier read. */
void plugin_settings_reset_for_test(void);
