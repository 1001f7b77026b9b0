/* One scene per game, named by the game's hash name, holding a game capture
 * source scaled to the canvas; and which scene the output shows: the scene
 * of a game whose window is captured, else the desktop. */
#pragma once

#include <obs.h>

#include <string>
#include <utility>
#include <vector>

struct game_scene_spec {
	std::string hash_name;
	std::string window; /* the capture's `window` setting */
	bool privacy = false;
	bool sandboxie = false;
};

/* Builds the scenes; the desktop scene is shown until a game's window is. */
void game_scenes_create(const std::vector<game_scene_spec> &games, obs_scene_t *desktop);
/* Every scene, the desktop's first (for saving them). */
std::vector<obs_scene_t *> game_scenes_all(void);
/* Fits every scene's capture to the canvas again (after a size change). */
void game_scenes_fit(void);
/* Applies the module's `scene_update_info`: each object's `hash_name` scene
 * gets the launcher command and the extra executable in its capture's
 * `window` setting, and is saved again. */
void game_scenes_apply_update(obs_data_array_t *info);
/* Shows the scene of a game whose window is captured (the desktop when
 * none; a game's scene put on before its window exists gives way to the
 * desktop until then); true when the shown scene changed. */
bool game_scenes_follow(void);
void game_scenes_release(void);
