#include "game_scenes.h"

#include <mutex>
#include <stdio.h>
#include <string.h>

namespace {

struct game_scene {
	obs_scene_t *scene;
	obs_source_t *capture;
};

std::mutex scenes_mutex;
obs_scene_t *desktop_scene;
std::vector<game_scene> games;
obs_scene_t *shown; /* the scene this host last chose to show */
game_scene awaited; /* the game whose scene was last put on before its window existed */

/* A `window` field with ':' and '#' written as "#3A" and "#22". */
std::string encode_field(const char *value)
{
	std::string out;
	for (const char *p = value ? value : ""; *p; p++)
		out += *p == '#' ? "#22" : *p == ':' ? "#3A" : std::string(1, *p);
	return out;
}

/* The first three fields of a `window` setting (title, folder, executable). */
std::string first_fields(const char *window)
{
	std::string s = window ? window : "";
	size_t at = 0;
	for (int i = 0; i < 3 && at != std::string::npos; i++)
		at = s.find(':', i ? at + 1 : 0);
	return at == std::string::npos ? s : s.substr(0, at);
}

void fit_item(obs_scene_t *scene)
{
	struct obs_video_info ovi = {};
	if (!obs_get_video_info(&ovi))
		return;
	obs_scene_enum_items(
		scene,
		[](obs_scene_t *, obs_sceneitem_t *item, void *param) {
			const obs_video_info *v = (const obs_video_info *)param;
			struct vec2 bounds = {(float)v->base_width, (float)v->base_height};
			struct vec2 pos = {0.0f, 0.0f};
			obs_sceneitem_set_bounds_type(item, OBS_BOUNDS_SCALE_INNER);
			obs_sceneitem_set_bounds_alignment(item, 0);
			obs_sceneitem_set_bounds(item, &bounds);
			obs_sceneitem_set_pos(item, &pos);
			return true;
		},
		&ovi);
}

bool has_window(obs_source_t *capture)
{
	calldata_t cd = {};
	bool found = proc_handler_call(obs_source_get_proc_handler(capture), "get_window", &cd) &&
		     calldata_ptr(&cd, "hwnd") != nullptr;
	calldata_free(&cd);
	return found;
}

} // namespace

void game_scenes_create(const std::vector<game_scene_spec> &specs, obs_scene_t *desktop)
{
	std::lock_guard<std::mutex> lock(scenes_mutex);
	desktop_scene = desktop;
	/* The screen capture may show one monitor of a wider X screen. */
	fit_item(desktop);
	for (const game_scene_spec &spec : specs) {
		obs_data_t *s = obs_data_create();
		obs_data_set_string(s, "window", spec.window.c_str());
		std::string name = spec.hash_name + " capture";
		obs_source_t *capture = obs_source_create("game_capture", name.c_str(), s, nullptr);
		obs_data_release(s);
		obs_scene_t *scene = obs_scene_create(spec.hash_name.c_str());
		obs_scene_add(scene, capture);
		fit_item(scene);
		obs_data_t *own = obs_source_get_settings(obs_scene_get_source(scene));
		obs_data_set_bool(own, "privacy", spec.privacy);
		obs_data_set_bool(own, "sandboxie", spec.sandboxie);
		obs_data_release(own);
		games.push_back({scene, capture});
	}
	shown = desktop;
	obs_set_output_source(0, obs_scene_get_source(desktop));
}

std::vector<obs_scene_t *> game_scenes_all(void)
{
	std::lock_guard<std::mutex> lock(scenes_mutex);
	std::vector<obs_scene_t *> all;
	if (desktop_scene)
		all.push_back(desktop_scene);
	for (const game_scene &g : games)
		all.push_back(g.scene);
	return all;
}

void game_scenes_fit(void)
{
	std::lock_guard<std::mutex> lock(scenes_mutex);
	if (desktop_scene)
		fit_item(desktop_scene);
	for (const game_scene &g : games)
		fit_item(g.scene);
}

void game_scenes_apply_update(obs_data_array_t *info)
{
	std::lock_guard<std::mutex> lock(scenes_mutex);
	for (size_t i = 0; i < obs_data_array_count(info); i++) {
		obs_data_t *item = obs_data_array_item(info, i);
		const char *hash_name = obs_data_get_string(item, "hash_name");
		for (const game_scene &g : games) {
			obs_source_t *scene_source = obs_scene_get_source(g.scene);
			if (strcmp(obs_source_get_name(scene_source), hash_name) != 0)
				continue;
			obs_data_t *s = obs_source_get_settings(g.capture);
			std::string window = first_fields(obs_data_get_string(s, "window")) + ":" +
					     encode_field(obs_data_get_string(item, "launcher_cmd_overide")) +
					     ":" + encode_field(obs_data_get_string(item, "extra_exe_name"));
			obs_data_set_string(s, "window", window.c_str());
			obs_source_update(g.capture, s);
			obs_data_release(s);
			obs_source_save(scene_source);
			blog(LOG_INFO, "tolva-host: scene %s: capture settings updated", hash_name);
		}
		obs_data_release(item);
	}
}

bool game_scenes_follow(void)
{
	std::lock_guard<std::mutex> lock(scenes_mutex);
	obs_source_t *current = obs_get_output_source(0);
	obs_source_release(current); /* the scenes hold theirs */
	/* A game's scene put on before the game's window exists (the module
	 * shows it at a launch, while the game or the launcher's choice is still
	 * to come) would show nothing: the desktop stays until a window is
	 * captured, and that game's first. */
	bool blank = false;
	for (const game_scene &g : games)
		if (current == obs_scene_get_source(g.scene) && !has_window(g.capture)) {
			awaited = g;
			blank = true;
		}
	obs_scene_t *want = desktop_scene;
	if (awaited.scene && has_window(awaited.capture)) {
		want = awaited.scene;
		awaited = {};
	} else {
		for (const game_scene &g : games)
			if (has_window(g.capture)) {
				want = g.scene;
				break;
			}
	}
	/* Otherwise only a change of this host's own choice switches, so that a
	 * source put on by someone else stays. */
	if (!want || (want == shown && !blank))
		return false;
	shown = want;
	obs_set_output_source(0, obs_scene_get_source(want));
	blog(LOG_INFO, "tolva-host: showing scene %s", obs_source_get_name(obs_scene_get_source(want)));
	return true;
}

void game_scenes_release(void)
{
	std::lock_guard<std::mutex> lock(scenes_mutex);
	obs_set_output_source(0, nullptr);
	for (const game_scene &g : games) {
		obs_source_release(g.capture);
		obs_scene_release(g.scene);
	}
	games.clear();
	if (desktop_scene)
		obs_scene_release(desktop_scene);
	desktop_scene = nullptr;
	shown = nullptr;
	awaited = {};
}
