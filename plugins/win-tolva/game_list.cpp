/* Filled by the game management work; until then no game is offered. */
#include "game_list.h"

void game_session_init(void)
{
}

void game_session_cleanup(void)
{
}

bool add_game_info_by_scene(obs_scene_t *)
{
	return false;
}

void remove_game_info_by_scene(obs_scene_t *)
{
}

void apply_scene_order(obs_data_t *)
{
}

void request_icon_report(void)
{
}

void game_list_foreach(void (*)(void *, const char *, const struct game_info *), void *)
{
}

void game_icon_path(const char *, char *)
{
}
