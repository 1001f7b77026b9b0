/* The games offered: one entry per scene of the host application. */
#pragma once

#include <stdint.h>
#include <wchar.h>

struct game_info {
	char name[260];
	char hash_name[260];
	char icon_hash[260];
	wchar_t exe_path[260];
	wchar_t exe_name[260];
	wchar_t work_dir[260];
	wchar_t launcher_cmd[260];
	char launcher_cmd_overide[260];
	char extra_exe_name[260];
	uint32_t pid;
	uint8_t privacy;
	uint8_t sandboxie;
	uint8_t cloud_save_supported;
	uint8_t hidden;
	int32_t gamedb_id;
	char ini_path[260];
	void *scene;
	void *launch_thread;
	char token[260];
	uint32_t launch_state;
	uint32_t capture_kind;
	uint8_t on_private_desktop;
};

/* Calls `callback` for every entry in list order, with the XML-escaped name,
 * holding the list's mutex; the callback must not take it. */
void game_list_foreach(void (*callback)(void *param, const char *escaped_name,
					struct game_info *game),
		       void *param);
