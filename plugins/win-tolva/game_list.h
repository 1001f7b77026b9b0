/* The offered games, one per scene of the host application. */
#pragma once

#include <obs.h>

#include <stdbool.h>
#include <stdint.h>

struct game_info {
	char name[260];
	char hash_name[260];
	char icon_hash[260];
	uint32_t pid;
	uint8_t cloud_save_supported;
	uint8_t hidden;
	int32_t gamedb_id;
};

void game_session_init(void);
void game_session_cleanup(void);
bool add_game_info_by_scene(obs_scene_t *scene);
void remove_game_info_by_scene(obs_scene_t *scene);
void apply_scene_order(obs_data_t *settings);
void request_icon_report(void);
/* Calls back with the XML-escaped name for every game, the list locked. */
void game_list_foreach(void (*callback)(void *param, const char *escaped_name,
					const struct game_info *entry),
		       void *param);
/* Writes the icon path of the game into `path` (260 bytes); untouched when
 * there is no such game. */
void game_icon_path(const char *hash_name, char *path);
