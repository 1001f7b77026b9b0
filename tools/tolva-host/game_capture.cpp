#include "game_capture.h"

#include "desk.h"
#include "proc.h"
#include "win.h"

#include <obs-module.h>
#include <util/platform.h>

#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>

namespace {

/* How often a source without a window looks for one. */
const int search_interval_ms = 500;

std::atomic<bool (*)(void)> release_hook{nullptr};

/* The X display of the input desktop the host follows in the frame being
 * rendered: set by the host's tick step before the sources' ticks. */
std::mutex followed_mutex;
std::string followed_display;

std::string followed(void)
{
	std::lock_guard<std::mutex> lock(followed_mutex);
	return followed_display;
}

/* A picture of the game's window (BGRX), with the X display it was read
 * from. */
struct pixels {
	std::string display;
	uint32_t width = 0, height = 0, linesize = 0;
	xcb_get_image_reply_t *image = nullptr;
	~pixels() { free(image); }
};

struct game_capture {
	obs_source_t *source;
	std::mutex m;
	std::string executable; /* file name of the game's program */
	std::string folder;     /* its folder, when the setting names one */
	std::string extra;      /* another program whose window is the game's */
	/* What the capture thread took last and the render thread has not
	 * taken yet: a picture, or none (the window went); `fresh` while there
	 * is such news. */
	std::unique_ptr<pixels> latest;
	bool fresh = false;
	std::atomic<uint64_t> window{0};
	std::atomic<bool> stop{false};
	std::thread thread;
	/* The render thread's: the texture, the display its pixels came from
	 * (empty: none), and whether the frame being rendered shows it. */
	gs_texture_t *texture = nullptr;
	uint32_t texture_width = 0, texture_height = 0;
	std::string texture_display;
	bool shown = false;
	std::atomic<uint32_t> width{0}, height{0};
};

/* Hands the render thread a new picture (NULL: there is none). */
void hand_on(game_capture *gc, std::unique_ptr<pixels> p)
{
	std::unique_ptr<pixels> old;
	std::lock_guard<std::mutex> lock(gc->m);
	old = std::move(gc->latest);
	gc->latest = std::move(p);
	gc->fresh = true;
}

/* One field of "title:folder:executable[:...]", with "#3A" for ':' and
 * "#22" for '#'. */
std::string setting_field(const char *value, int index)
{
	std::string s = value ? value : "";
	for (int i = 0; i < index; i++) {
		size_t colon = s.find(':');
		if (colon == std::string::npos)
			return "";
		s.erase(0, colon + 1);
	}
	s = s.substr(0, s.find(':'));
	for (const auto &[from, to] : {std::pair<std::string, std::string>{"#3A", ":"}, {"#22", "#"}})
		for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
			s.replace(at, from.size(), to);
	return s;
}

/* A visible top-level window of a running process of the game's program
 * (or of its extra program). */
uint64_t find_game_window(const std::string &display, const std::string &folder,
			  const std::string &executable, const std::string &extra)
{
	if (executable.empty())
		return 0;
	std::set<uint32_t> pids;
	std::string path = folder.empty() ? std::string() : folder + "/" + executable;
	for (const plat::proc_entry &e : plat::proc_snapshot())
		if (!e.zombie && (e.image_path == path || e.image_name == executable ||
				  (!extra.empty() && e.image_name == extra)))
			pids.insert(e.pid);
	if (pids.empty())
		return 0;
	std::vector<plat::window_info> windows = plat::win_list(display);
	/* The top of the stack first. */
	for (auto it = windows.rbegin(); it != windows.rend(); ++it)
		if (it->visible && pids.count(it->pid))
			return it->id;
	return 0;
}

/* Takes a picture of the window, tagged with the display it was read from,
 * and hands it on; false when the window cannot be read (gone, unmapped). */
bool capture_frame(game_capture *gc, xcb_connection_t *c, xcb_window_t w,
		   const std::string &display)
{
	xcb_get_geometry_reply_t *geo = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
	if (!geo)
		return false;
	uint16_t width = geo->width, height = geo->height;
	free(geo);
	xcb_pixmap_t pixmap = xcb_generate_id(c);
	xcb_void_cookie_t named = xcb_composite_name_window_pixmap_checked(c, w, pixmap);
	xcb_generic_error_t *err = xcb_request_check(c, named);
	if (err) {
		free(err);
		return false;
	}
	auto p = std::make_unique<pixels>();
	p->image = xcb_get_image_reply(
		c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, 0, 0, width, height, ~0u),
		nullptr);
	xcb_free_pixmap(c, pixmap);
	if (!p->image)
		return false;
	size_t bytes = (size_t)xcb_get_image_data_length(p->image);
	if (!width || !height || bytes < (size_t)width * height * 4)
		return false;
	p->display = display;
	p->width = width;
	p->height = height;
	p->linesize = (uint32_t)(bytes / height);
	hand_on(gc, std::move(p));
	return true;
}

void capture_loop(game_capture *gc)
{
	std::string display; /* the input desktop's, where the game is looked for */
	xcb_connection_t *c = nullptr;
	xcb_window_t captured = 0;
	while (!gc->stop) {
		std::string input = plat::desk_input_display();
		bool (*hook)(void) = release_hook.load();
		if (c && captured && input != display && hook && !hook())
			input = display;
		if (!c || input != display) {
			/* Another desktop takes the input: its windows only. */
			if (captured) {
				blog(LOG_INFO, "game_capture: '%s' leaves window 0x%x: the input desktop is %s",
				     obs_source_get_name(gc->source), captured, input.c_str());
				gc->window = 0;
				captured = 0;
				hand_on(gc, nullptr);
			}
			if (c)
				xcb_disconnect(c);
			bool changed = input != display;
			display = input;
			c = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
			if (xcb_connection_has_error(c)) {
				if (changed)
					blog(LOG_WARNING, "game_capture: cannot open the X display %s",
					     display.c_str());
				xcb_disconnect(c);
				c = nullptr;
				os_sleep_ms(search_interval_ms);
				continue;
			}
		}
		if (!captured) {
			std::string folder, executable, extra;
			{
				std::lock_guard<std::mutex> lock(gc->m);
				folder = gc->folder;
				executable = gc->executable;
				extra = gc->extra;
			}
			captured = (xcb_window_t)find_game_window(display, folder, executable, extra);
			if (!captured) {
				os_sleep_ms(search_interval_ms);
				continue;
			}
			/* Off-screen storage keeps the pixels of a covered window. */
			xcb_composite_redirect_window(c, captured, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
			gc->window = captured;
			blog(LOG_INFO, "game_capture: '%s' captures window 0x%x of %s",
			     obs_source_get_name(gc->source), captured, executable.c_str());
		}
		/* One picture a frame of the output, whose rate a player may change. */
		struct obs_video_info ovi = {};
		uint64_t frame_ns = 1000000000ull / 30;
		if (obs_get_video_info(&ovi) && ovi.fps_num)
			frame_ns = 1000000000ull * ovi.fps_den / ovi.fps_num;
		uint64_t start = os_gettime_ns();
		if (!capture_frame(gc, c, captured, display)) {
			blog(LOG_INFO, "game_capture: '%s' lost window 0x%x; looking for it again",
			     obs_source_get_name(gc->source), captured);
			gc->window = 0;
			captured = 0;
			hand_on(gc, nullptr);
			continue;
		}
		uint64_t spent = os_gettime_ns() - start;
		if (spent < frame_ns)
			os_sleepto_ns(start + frame_ns);
	}
	if (captured)
		xcb_composite_unredirect_window(c, captured, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
	if (c)
		xcb_disconnect(c);
}

const char *gc_name(void *)
{
	return "Game capture (test host)";
}

void gc_update(void *data, obs_data_t *settings)
{
	game_capture *gc = (game_capture *)data;
	const char *window = obs_data_get_string(settings, "window");
	std::lock_guard<std::mutex> lock(gc->m);
	gc->folder = setting_field(window, 1);
	gc->executable = setting_field(window, 2);
	gc->extra = setting_field(window, 4);
}

void gc_get_window(void *data, calldata_t *cd)
{
	calldata_set_ptr(cd, "hwnd", (void *)(uintptr_t)((game_capture *)data)->window.load());
}

void *gc_create(obs_data_t *settings, obs_source_t *source)
{
	game_capture *gc = new game_capture;
	gc->source = source;
	gc_update(gc, settings);
	proc_handler_add(obs_source_get_proc_handler(source), "void get_window(out ptr hwnd)",
			 gc_get_window, gc);
	gc->thread = std::thread(capture_loop, gc);
	return gc;
}

void gc_destroy(void *data)
{
	game_capture *gc = (game_capture *)data;
	gc->stop = true;
	if (gc->thread.joinable())
		gc->thread.join();
	if (gc->texture) {
		obs_enter_graphics();
		gs_texture_destroy(gc->texture);
		obs_leave_graphics();
	}
	delete gc;
}

/* Puts the picture into the texture (NULL: the texture shows nothing). */
void upload(game_capture *gc, const pixels *p)
{
	gc->texture_display.clear();
	if (!p)
		return;
	obs_enter_graphics();
	if (gc->texture && (gc->texture_width != p->width || gc->texture_height != p->height)) {
		gs_texture_destroy(gc->texture);
		gc->texture = nullptr;
	}
	if (!gc->texture)
		gc->texture = gs_texture_create(p->width, p->height, GS_BGRX, 1, nullptr, GS_DYNAMIC);
	if (gc->texture) {
		gs_texture_set_image(gc->texture, xcb_get_image_data(p->image), p->linesize, false);
		gc->texture_width = p->width;
		gc->texture_height = p->height;
		gc->texture_display = p->display;
	}
	obs_leave_graphics();
}

/* Once a frame, before it is rendered: the latest picture goes into the
 * texture, and the frame shows it only when its pixels come from the input
 * desktop the host follows in this frame. */
void gc_video_tick(void *data, float)
{
	game_capture *gc = (game_capture *)data;
	std::unique_ptr<pixels> p;
	bool news;
	{
		std::lock_guard<std::mutex> lock(gc->m);
		news = gc->fresh;
		gc->fresh = false;
		p = std::move(gc->latest);
	}
	if (news)
		upload(gc, p.get());
	gc->shown = !gc->texture_display.empty() && gc->texture_display == followed();
	gc->width = gc->shown ? gc->texture_width : 0;
	gc->height = gc->shown ? gc->texture_height : 0;
}

void gc_video_render(void *data, gs_effect_t *)
{
	game_capture *gc = (game_capture *)data;
	if (!gc->shown)
		return;
	gs_effect_t *effect = obs_get_base_effect(OBS_EFFECT_OPAQUE);
	gs_effect_set_texture_srgb(gs_effect_get_param_by_name(effect, "image"), gc->texture);
	const bool previous = gs_framebuffer_srgb_enabled();
	gs_enable_framebuffer_srgb(gs_get_linear_srgb());
	while (gs_effect_loop(effect, "Draw"))
		gs_draw_sprite(gc->texture, 0, 0, 0);
	gs_enable_framebuffer_srgb(previous);
}

uint32_t gc_width(void *data)
{
	return ((game_capture *)data)->width;
}

uint32_t gc_height(void *data)
{
	return ((game_capture *)data)->height;
}

} // namespace

void game_capture_register(void)
{
	struct obs_source_info info = {};
	info.id = "game_capture";
	info.type = OBS_SOURCE_TYPE_INPUT;
	info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW | OBS_SOURCE_SRGB |
			    OBS_SOURCE_INTERACTION;
	info.get_name = gc_name;
	info.create = gc_create;
	info.destroy = gc_destroy;
	info.update = gc_update;
	info.video_tick = gc_video_tick;
	info.video_render = gc_video_render;
	info.get_width = gc_width;
	info.get_height = gc_height;
	obs_register_source(&info);
}

void game_capture_follow(const std::string &display)
{
	std::lock_guard<std::mutex> lock(followed_mutex);
	followed_display = display;
}

void game_capture_set_release_hook(bool (*hook)(void))
{
	release_hook = hook;
}
