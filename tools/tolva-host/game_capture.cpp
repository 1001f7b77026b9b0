#include "game_capture.h"

#include <obs-module.h>

namespace {

struct game_capture {
	obs_source_t *source;
	/* The window this source captures; tests set it as "hwnd". */
	long long hwnd;
};

const char *gc_name(void *)
{
	return "Game capture (test host)";
}

void gc_update(void *data, obs_data_t *settings)
{
	((game_capture *)data)->hwnd = obs_data_get_int(settings, "hwnd");
}

void gc_get_window(void *data, calldata_t *cd)
{
	calldata_set_ptr(cd, "hwnd", (void *)(intptr_t)((game_capture *)data)->hwnd);
}

void *gc_create(obs_data_t *settings, obs_source_t *source)
{
	game_capture *gc = (game_capture *)bzalloc(sizeof(game_capture));
	gc->source = source;
	gc_update(gc, settings);
	proc_handler_add(obs_source_get_proc_handler(source), "void get_window(out ptr hwnd)",
			 gc_get_window, gc);
	return gc;
}

void gc_destroy(void *data)
{
	bfree(data);
}

uint32_t gc_size(void *)
{
	return 0;
}

void gc_render(void *, gs_effect_t *)
{
}

} // namespace

void game_capture_register(void)
{
	struct obs_source_info info = {};
	info.id = "game_capture";
	info.type = OBS_SOURCE_TYPE_INPUT;
	info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_INTERACTION;
	info.get_name = gc_name;
	info.create = gc_create;
	info.destroy = gc_destroy;
	info.update = gc_update;
	info.get_width = gc_size;
	info.get_height = gc_size;
	info.video_render = gc_render;
	obs_register_source(&info);
}
