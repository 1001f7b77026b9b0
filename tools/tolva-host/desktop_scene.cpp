#include "desktop_scene.h"

#include "desk.h"
#include "game_capture.h"
#include "plugins.h"

#include <stdlib.h>
#include <string.h>
#include <atomic>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

obs_source_t *audio_source;
obs_source_t *screen_source;
std::string captured_display; /* the display the screen capture shows */
/* The input desktop's publication the capture follows (render thread). */
uint64_t followed_publication;
std::atomic<bool (*)(void)> repoint_hook{nullptr};

/* The first frame that shows a publication's desktop, as handed on. The
 * first frame rendered only from that desktop (or nothing) is the one of
 * the first tick, from the tick that noticed the publication on, in which
 * every visible source of the output's scene does so; it is due at
 * `rendered_from`, and every frame rendered after it does so too (every
 * kind of source this host puts in its scenes follows the followed desktop
 * frame by frame). libobs hands frames on in the order they were rendered,
 * each from its due time on, but a frame it hands on again (render lag, or
 * no room for the next frame in its queue) keeps going with later times,
 * which may be those of frames it dropped. So the first frame due at
 * `rendered_from` or later that is not such a repeat (libobs repeats a
 * frame from the same buffer, and consecutive frames never share one) is
 * the first that shows the desktop, and from its due time on every frame
 * handed on does. */
struct shown_watch {
	std::mutex m;
	uint64_t publication = 0;   /* awaited; 0: none */
	uint64_t rendered_from = 0; /* 0: no frame rendered only from it yet */
	bool primed = false;        /* `last_data` is the previous frame's */
	const uint8_t *last_data = nullptr;
	uint64_t first_due = 0; /* found, not told yet */
} shown;
/* watch_output is connected. It is connected on the render thread and let
 * go of there or by a video reset: a connected raw-video callback keeps
 * libobs' video active, and obs_reset_video refuses an active video. While
 * a reset is under way (`reset_under_way`) it is not connected again. Both
 * are guarded by watch_mutex, which is never taken while shown.m is held. */
std::mutex watch_mutex;
bool watching;
bool reset_under_way;

/* Every frame libobs hands on, on its video thread. */
void watch_output(void *, struct video_data *frame)
{
	std::lock_guard<std::mutex> lock(shown.m);
	bool repeat = !shown.primed || frame->data[0] == shown.last_data;
	shown.primed = true;
	shown.last_data = frame->data[0];
	if (shown.publication && shown.rendered_from && !shown.first_due && !repeat &&
	    frame->timestamp >= shown.rendered_from)
		shown.first_due = frame->timestamp;
}

void stop_watching(void)
{
	std::lock_guard<std::mutex> lock(watch_mutex);
	if (watching)
		obs_remove_raw_video_callback(watch_output, nullptr);
	watching = false;
}

/* Connects watch_output to the video as it is now (its own layout and size,
 * so that frames come in libobs' own buffers), unless connected or a reset
 * is under way. The first frame it gets counts as a repeat: nothing tells
 * whether the frame before it came from the same buffer. */
void start_watching(void)
{
	std::lock_guard<std::mutex> lock(watch_mutex);
	if (watching || reset_under_way)
		return;
	const struct video_output_info *voi = video_output_get_info(obs_get_video());
	if (!voi)
		return;
	{
		std::lock_guard<std::mutex> shown_lock(shown.m);
		shown.primed = false;
	}
	struct video_scale_info same = {voi->format, voi->width, voi->height, voi->range,
					voi->colorspace};
	obs_add_raw_video_callback(&same, watch_output, nullptr);
	watching = true;
}

/* A new publication (0: the default desktop again): nothing rendered from
 * its desktop yet. */
void await_publication(uint64_t publication)
{
	{
		std::lock_guard<std::mutex> lock(shown.m);
		shown.publication = publication;
		shown.rendered_from = 0;
		shown.primed = false;
		shown.first_due = 0;
	}
	if (!publication)
		stop_watching();
}

/* Whether the source renders only from the followed desktop, or nothing,
 * in the frame of this tick: the screen capture (pointed at the followed
 * desktop by this tick step, which its own tick applies before the frame),
 * a game capture (it draws only pixels read from the followed desktop's
 * display, see game_capture_follow), a source without video, and a scene
 * or group whose visible items all do. Any other source may show another
 * desktop. */
bool shows_only_followed(obs_source_t *source, int depth)
{
	if (!source || !(obs_source_get_output_flags(source) & OBS_SOURCE_VIDEO))
		return true;
	if (source == screen_source)
		return true;
	const char *id = obs_source_get_id(source);
	if (id && strcmp(id, "game_capture") == 0)
		return true;
	obs_scene_t *scene = obs_scene_from_source(source);
	if (!scene)
		scene = obs_group_from_source(source);
	if (!scene || depth > 16)
		return false;
	struct walk {
		int depth;
		bool only;
	} w = {depth + 1, true};
	obs_scene_enum_items(
		scene,
		[](obs_scene_t *, obs_sceneitem_t *item, void *param) {
			walk *w = (walk *)param;
			if (obs_sceneitem_visible(item) &&
			    !shows_only_followed(obs_sceneitem_get_source(item), w->depth))
				w->only = false;
			return w->only;
		},
		&w);
	return w.only;
}

/* While a publication is awaited: once the output's scene renders only from
 * its desktop (or nothing) in this tick's frame, that frame is the first
 * such, and frames are watched (as libobs hands them on) until the first
 * one of those is found; a video reset meanwhile lets go of the watch, which
 * goes on on the new video once the reset is over. */
void check_output(void)
{
	bool rendered;
	{
		std::lock_guard<std::mutex> lock(shown.m);
		if (!shown.publication)
			return;
		rendered = shown.rendered_from != 0;
	}
	if (!rendered) {
		obs_source_t *output = obs_get_output_source(0);
		bool only = shows_only_followed(output, 0);
		obs_source_release(output);
		if (!only)
			return;
		std::lock_guard<std::mutex> lock(shown.m);
		shown.rendered_from = obs_get_video_frame_time();
	}
	start_watching();
}

/* Tells the switching process once the first frame is found. */
void tell_shown(void)
{
	uint64_t publication, due;
	{
		std::lock_guard<std::mutex> lock(shown.m);
		if (!shown.publication || !shown.first_due)
			return;
		publication = shown.publication;
		due = shown.first_due;
		shown.publication = 0;
	}
	stop_watching();
	if (plat::desk_input_shown(publication, due))
		blog(LOG_INFO, "tolva-host: video: frames due from %llu on show the input desktop",
		     (unsigned long long)due);
}

/* Points the screen capture at the display; an empty one or the default
 * display is $DISPLAY. */
void capture_display(const std::string &display)
{
	const char *env = getenv("DISPLAY");
	bool other = !display.empty() && display != (env ? env : "");
	obs_data_t *s = obs_data_create();
	obs_data_set_bool(s, "advanced", other);
	obs_data_set_string(s, "server", other ? display.c_str() : "");
	obs_source_update(screen_source, s);
	obs_data_release(s);
	captured_display = display;
	game_capture_follow(display);
	blog(LOG_INFO, "tolva-host: video: the X screen of display %s%s",
	     other ? display.c_str() : env ? env : "(default)",
	     other ? " (the input desktop)" : "");
}

/* Before each frame (tick callbacks run before the sources' ticks, which
 * apply the update and take the picture, and before the frame is rendered):
 * the captures follow the input desktop (the screen capture is pointed at
 * it, game captures draw only pixels read from it), and from the tick in
 * which that is noticed for a new publication on, the first frame in which
 * the output shows only that desktop is looked for. */
void follow_input_desktop(void *, float)
{
	uint64_t publication = 0;
	std::string display = plat::desk_input_display(&publication);
	if (display.empty())
		return;
	if (display != captured_display) {
		bool (*hook)(void) = repoint_hook.load();
		if (hook && !hook())
			return;
		capture_display(display);
	}
	if (publication != followed_publication) {
		followed_publication = publication;
		await_publication(publication);
	}
	check_output();
	tell_shown();
}

/* The socket a PulseAudio client uses: PULSE_SERVER when it names a local
 * socket ("unix:/path" or "/path"), else the user's runtime folder. */
std::string pulse_socket_path(void)
{
	const char *server = getenv("PULSE_SERVER");
	if (server && *server) {
		std::string s = server;
		if (s.rfind("unix:", 0) == 0)
			s.erase(0, 5);
		return s[0] == '/' ? s : std::string();
	}
	const char *runtime = getenv("XDG_RUNTIME_DIR");
	return runtime && *runtime ? std::string(runtime) + "/pulse/native" : std::string();
}

/* A sound server accepts connections on that socket. */
bool pulse_reachable(void)
{
	std::string path = pulse_socket_path();
	if (path.empty() || path.size() >= sizeof(((sockaddr_un *)nullptr)->sun_path))
		return false;
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;
	sockaddr_un a = {};
	a.sun_family = AF_UNIX;
	memcpy(a.sun_path, path.c_str(), path.size() + 1);
	bool ok = connect(fd, (sockaddr *)&a, sizeof(a)) == 0;
	close(fd);
	return ok;
}

void start_desktop_audio(void)
{
	if (!pulse_reachable()) {
		blog(LOG_INFO, "tolva-host: audio: silence (no PulseAudio or PipeWire server reachable)");
		return;
	}
	if (plugins_load_system("linux-pulseaudio")) {
		obs_data_t *s = obs_data_create();
		obs_data_set_string(s, "device_id", "default");
		audio_source = obs_source_create("pulse_output_capture", "desktop audio", s, nullptr);
		obs_data_release(s);
	}
	if (!audio_source) {
		blog(LOG_INFO, "tolva-host: audio: silence (the PulseAudio capture did not start)");
		return;
	}
	obs_set_output_source(1, audio_source);
	blog(LOG_INFO, "tolva-host: audio: the default PulseAudio/PipeWire output's monitor");
}

} // namespace

bool desktop_screen_size(uint32_t *width, uint32_t *height)
{
	int screen_number = 0;
	xcb_connection_t *c = xcb_connect(nullptr, &screen_number);
	bool ok = !xcb_connection_has_error(c);
	if (ok) {
		xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
		for (int i = 0; i < screen_number && it.rem; i++)
			xcb_screen_next(&it);
		ok = it.rem > 0;
		if (ok) {
			*width = it.data->width_in_pixels;
			*height = it.data->height_in_pixels;
		}
	}
	xcb_disconnect(c);
	return ok;
}

obs_scene_t *desktop_scene_create(void)
{
	if (!plugins_load_system("linux-capture"))
		return nullptr;
	obs_data_t *s = obs_data_create();
	obs_data_set_int(s, "screen", 0);
	obs_data_set_bool(s, "show_cursor", true);
	obs_source_t *screen = obs_source_create("xshm_input", "desktop screen", s, nullptr);
	obs_data_release(s);
	if (!screen)
		return nullptr;
	obs_scene_t *scene = obs_scene_create("desktop");
	obs_scene_add(scene, screen);
	/* Kept (released with the scene's audio) while the input desktop is
	 * followed. */
	screen_source = screen;
	const char *display = getenv("DISPLAY");
	captured_display = display ? display : "";
	game_capture_follow(captured_display);
	followed_publication = 0;
	blog(LOG_INFO, "tolva-host: video: the X screen of display %s", display ? display : "(default)");
	obs_add_tick_callback(follow_input_desktop, nullptr);
	start_desktop_audio();
	return scene;
}

void desktop_scene_release(void)
{
	if (screen_source) {
		obs_remove_tick_callback(follow_input_desktop, nullptr);
		stop_watching();
		obs_source_release(screen_source);
	}
	screen_source = nullptr;
	if (audio_source) {
		obs_set_output_source(1, nullptr);
		obs_source_release(audio_source);
	}
	audio_source = nullptr;
}

void desktop_scene_video_reset_begin(void)
{
	std::lock_guard<std::mutex> lock(watch_mutex);
	reset_under_way = true;
	if (watching)
		obs_remove_raw_video_callback(watch_output, nullptr);
	watching = false;
}

void desktop_scene_video_reset_end(void)
{
	std::lock_guard<std::mutex> lock(watch_mutex);
	reset_under_way = false;
}

void desktop_scene_set_repoint_hook(bool (*hook)(void))
{
	repoint_hook = hook;
}
