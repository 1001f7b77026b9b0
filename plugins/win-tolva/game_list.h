/* The games the host offers: one per scene of the host application, in the
 * host's order, each with its launch file "launcher/<hash_name>.ini" under the
 * module's configuration folder. */
#pragma once

#include <obs.h>
#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define GAME_FIELD_MAX 260

enum game_launch_state {
	GAME_LAUNCH_IDLE = 0,
	GAME_LAUNCH_LAUNCHING = 1,
	GAME_LAUNCH_LAUNCHED = 2,
};

enum game_capture_kind {
	GAME_CAPTURE_NONE = 0,
	GAME_CAPTURE_GAME = 1,
	GAME_CAPTURE_MONITOR = 2,
};

/* One entry; strings are UTF-8, paths use '/'. A value too long for its
 * field is refused, never cut. */
struct game_info {
	char name[GAME_FIELD_MAX];      /* title, else executable, else scene name */
	char hash_name[GAME_FIELD_MAX]; /* scene name; "0" without a game */
	char icon_hash[GAME_FIELD_MAX]; /* MD5 of the icon file, or empty */
	char exe_path[GAME_FIELD_MAX];  /* "<work_dir>/<exe_name>" */
	char exe_name[GAME_FIELD_MAX];
	char work_dir[GAME_FIELD_MAX];
	char launcher_cmd[GAME_FIELD_MAX];
	char launcher_cmd_overide[GAME_FIELD_MAX];
	char extra_exe_name[GAME_FIELD_MAX]; /* ';'-separated */
	/* extra_exe_name came from the service's game data: such processes
	 * are only looked for among this user's own. */
	bool extra_exe_from_service;
	uint32_t pid;
	/* What pid was when it was found or started, so that a reused id is
	 * never taken for the game. */
	uint64_t pid_start_time;
	char pid_image_path[GAME_FIELD_MAX]; /* empty when too long to keep */
	bool privacy;
	bool sandboxie;
	bool cloud_save_supported;
	bool hidden;
	int32_t gamedb_id;
	char ini_path[GAME_FIELD_MAX]; /* "launcher/<hash_name>.ini" */
	obs_scene_t *scene;            /* the list holds one reference */
	pthread_t launch_thread;
	/* The launch its thread may carry out; 0 when none may: a clean-up
	 * (a player's cancel among them) takes the pending launch back. */
	uint64_t launch_id;
	char token[GAME_FIELD_MAX];
	uint32_t launch_state;
	uint32_t capture_kind;
	bool on_private_desktop;
	/* The time-limited guest (its uniqueid) whose visit the game was last
	 * launched for, else empty; visit_ended once its game was ended. */
	char visit[GAME_FIELD_MAX];
	bool visit_ended;
};

/* The fields of a game capture's `window` setting. */
struct window_setting {
	char title[GAME_FIELD_MAX];
	char folder[GAME_FIELD_MAX];
	char executable[GAME_FIELD_MAX];
	char launcher_cmd[GAME_FIELD_MAX];
	char extra_exe_name[GAME_FIELD_MAX];
};

/* Splits "title:folder:executable[:launcher command[:extra executables]]"
 * with "#3A" for ':' and "#22" for '#' in every field; false when folder or
 * executable is missing or empty, or a field is too long. */
bool parse_window_setting(const char *value, struct window_setting *out);
/* Replaces "#3A" with ':' and then "#22" with '#'. */
void window_field_decode(const char *field, char *out, size_t size);

/* Called when the servers start: the mutex, the folder "launcher" under the
 * module's configuration folder. */
void game_session_init(void);
/* The same with the configuration folder given (tests). */
void game_session_init_at(const char *config_dir);
/* Called when the servers stop: releases every entry. */
void game_session_cleanup(void);

bool add_game_info_by_scene(obs_scene_t *scene);
void remove_game_info_by_scene(obs_scene_t *scene);
/* Reorders the list by the array `scene_order` of the settings (items with a
 * string `name`), then removes that key. */
void apply_scene_order(obs_data_t *settings);

typedef void (*game_list_callback)(void *param, const char *escaped_name, struct game_info *entry);
/* Calls back for every entry in list order with its XML-escaped name, under
 * the list's mutex: the callback must not call into the game list. */
void game_list_foreach(game_list_callback callback, void *param);
/* Copies the entry with that hash name; false when there is none. */
bool game_list_get(const char *hash_name, struct game_info *out);
/* The number of entries. */
size_t game_list_count(void);
/* Writes "<icon cache>/<hash_name>.png" of the entry with that hash name into
 * out (GAME_FIELD_MAX bytes); leaves it untouched when there is none. */
void game_icon_path(const char *hash_name, char *out);
/* Asks the icon report thread to report now. */
void request_icon_report(void);
/* When the module goes: the icon report thread stops and is joined; none
 * starts after. Its report on the network ends first with
 * service_client_stop. */
void game_list_stop_icon_report(void);
/* When the module is loaded (again): the thread may start again. */
void game_list_resume_icon_report(void);
/* Executable names the service may name for a game: one or more plain file
 * names separated by ';' (none empty, no '/' or '\\', not "." or ".."). */
bool service_exe_names_valid(const char *names);
/* The icon report's value: every entry's icon_hash, '|' between them. */
void game_list_icon_hashes(struct dstr *out);

typedef void (*gamedb_writer)(obs_data_t *item, const char *ini_path);
/* Merges one item of the service's game data; NULL after the last one. */
void game_list_apply_gamedb(obs_data_t *item, gamedb_writer writer);
void launcher_ini_write_gamedb(obs_data_t *item, const char *ini_path);
/* Tells the host which scenes need new capture settings. */
void notify_scene_should_update(void);

/* Under the mutex (the callers of these hold it). */
void game_list_lock(void);
void game_list_unlock(void);
/* Index of the entry with that hash name, or -1; the entry itself. */
int game_list_find_hash_name_locked(const char *hash_name);
struct game_info *game_list_at_locked(size_t index);
size_t game_list_count_locked(void);
/* Full path of a file under the module's configuration folder. */
bool game_config_path(const char *relative, char *out, size_t size);

bool path_check(const struct game_info *entry);
void path_check_all(void);
void game_icon_hash(struct game_info *entry);
/* Index of the scene's entry or -1; takes the mutex. */
int game_list_find_scene(obs_scene_t *scene);
