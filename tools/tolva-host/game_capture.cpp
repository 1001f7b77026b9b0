#include "game_capture.h"

#include "proc.h"
#include "win.h"

#include <obs-module.h>
#include <util/platform.h>

#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>

namespace {

/* How often a source without a window looks for one. */
const int search_interval_ms = 500;

struct game_capture {
	obs_source_t *source;
	std::mutex m;
	std::string executable; /* file name of the game's program */
	std::string folder;     /* its folder, when the setting names one */
	std::string extra;      /* another program whose window is the game's */
	std::atomic<uint64_t> window{0};
	std::atomic<bool> stop{false};
	std::thread thread;
};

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
uint64_t find_game_window(const std::string &folder, const std::string &executable,
			  const std::string &extra)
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
	std::vector<plat::window_info> windows = plat::win_list();
	/* The top of the stack first. */
	for (auto it = windows.rbegin(); it != windows.rend(); ++it)
		if (it->visible && pids.count(it->pid))
			return it->id;
	return 0;
}

/* The drawable's pixels as a BGRX frame for the source; false when it
 * cannot be read (gone, unmapped). */
bool output_image(game_capture *gc, xcb_connection_t *c, xcb_drawable_t drawable,
		  uint16_t width, uint16_t height)
{
	xcb_get_image_reply_t *img = xcb_get_image_reply(
		c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, 0, 0, width, height, ~0u),
		nullptr);
	if (!img)
		return false;
	bool ok = false;
	size_t bytes = (size_t)xcb_get_image_data_length(img);
	if (width && height && bytes >= (size_t)width * height * 4) {
		struct obs_source_frame frame = {};
		frame.data[0] = xcb_get_image_data(img);
		frame.linesize[0] = (uint32_t)(bytes / height);
		frame.width = width;
		frame.height = height;
		frame.format = VIDEO_FORMAT_BGRX;
		frame.timestamp = os_gettime_ns();
		obs_source_output_video(gc->source, &frame);
		ok = true;
	}
	free(img);
	return ok;
}

bool drawable_size(xcb_connection_t *c, xcb_drawable_t d, uint16_t *width, uint16_t *height)
{
	xcb_get_geometry_reply_t *geo = xcb_get_geometry_reply(c, xcb_get_geometry(c, d), nullptr);
	if (!geo)
		return false;
	*width = geo->width;
	*height = geo->height;
	free(geo);
	return true;
}

/* The window's pixels (through XComposite, so a covered window still
 * shows); false when the window cannot be read. */
bool capture_frame(game_capture *gc, xcb_connection_t *c, xcb_window_t w)
{
	uint16_t width, height;
	if (!drawable_size(c, w, &width, &height))
		return false;
	xcb_pixmap_t pixmap = xcb_generate_id(c);
	xcb_void_cookie_t named = xcb_composite_name_window_pixmap_checked(c, w, pixmap);
	xcb_generic_error_t *err = xcb_request_check(c, named);
	if (err) {
		free(err);
		return false;
	}
	bool ok = output_image(gc, c, pixmap, width, height);
	xcb_free_pixmap(c, pixmap);
	return ok;
}

/* While the game has no window its scene shows the desktop: the whole screen
 * of the display the window is looked for on. */
void capture_desktop(game_capture *gc, xcb_connection_t *c, xcb_window_t root)
{
	uint16_t width, height;
	if (drawable_size(c, root, &width, &height))
		output_image(gc, c, root, width, height);
}

/* One picture a frame of the output, whose rate a player may change. */
uint64_t frame_interval_ns(void)
{
	struct obs_video_info ovi = {};
	if (obs_get_video_info(&ovi) && ovi.fps_num)
		return 1000000000ull * ovi.fps_den / ovi.fps_num;
	return 1000000000ull / 30;
}

void capture_loop(game_capture *gc)
{
	int screen_no = 0;
	xcb_connection_t *c = xcb_connect(nullptr, &screen_no);
	if (xcb_connection_has_error(c)) {
		blog(LOG_WARNING, "game_capture: cannot open the X display");
		xcb_disconnect(c);
		return;
	}
	xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
	for (int i = 0; i < screen_no && screens.rem; i++)
		xcb_screen_next(&screens);
	xcb_window_t root = screens.data->root;
	xcb_window_t captured = 0;
	uint64_t next_search = 0;
	while (!gc->stop) {
		uint64_t start = os_gettime_ns();
		if (!captured && start >= next_search) {
			next_search = start + search_interval_ms * 1000000ull;
			std::string folder, executable, extra;
			{
				std::lock_guard<std::mutex> lock(gc->m);
				folder = gc->folder;
				executable = gc->executable;
				extra = gc->extra;
			}
			captured = (xcb_window_t)find_game_window(folder, executable, extra);
			if (captured) {
				/* Off-screen storage keeps the pixels of a covered
				 * window. */
				xcb_composite_redirect_window(c, captured,
							      XCB_COMPOSITE_REDIRECT_AUTOMATIC);
				gc->window = captured;
				blog(LOG_INFO, "game_capture: '%s' captures window 0x%x of %s",
				     obs_source_get_name(gc->source), captured, executable.c_str());
			}
		}
		if (!captured) {
			/* Only a scene on show needs the desktop's pixels. */
			if (obs_source_showing(gc->source))
				capture_desktop(gc, c, root);
		} else if (!capture_frame(gc, c, captured)) {
			blog(LOG_INFO, "game_capture: '%s' lost window 0x%x; looking for it again",
			     obs_source_get_name(gc->source), captured);
			gc->window = 0;
			captured = 0;
			next_search = 0;
			continue;
		}
		uint64_t spent = os_gettime_ns() - start;
		uint64_t frame_ns = frame_interval_ns();
		if (spent < frame_ns)
			os_sleepto_ns(start + frame_ns);
	}
	if (captured)
		xcb_composite_unredirect_window(c, captured, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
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
	delete gc;
}

} // namespace

void game_capture_register(void)
{
	struct obs_source_info info = {};
	info.id = "game_capture";
	info.type = OBS_SOURCE_TYPE_INPUT;
	info.output_flags = OBS_SOURCE_ASYNC_VIDEO | OBS_SOURCE_INTERACTION;
	info.get_name = gc_name;
	info.create = gc_create;
	info.destroy = gc_destroy;
	info.update = gc_update;
	obs_register_source(&info);
}
