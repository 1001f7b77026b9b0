#include "desktop_scene.h"

#include "desk.h"
#include "plugins.h"

#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

obs_source_t *audio_source;
obs_source_t *screen_source;
std::string captured_display; /* the display the screen capture shows */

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
	blog(LOG_INFO, "tolva-host: video: the X screen of display %s%s",
	     other ? display.c_str() : env ? env : "(default)",
	     other ? " (the input desktop)" : "");
}

/* Before each frame (tick callbacks run before the sources' ticks, which
 * apply the update and take the picture): the screen capture follows the
 * input desktop, so the frame after a switch already shows the desktop
 * switched to. */
void follow_input_desktop(void *, float)
{
	std::string display = plat::desk_input_display();
	if (!display.empty() && display != captured_display)
		capture_display(display);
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
	blog(LOG_INFO, "tolva-host: video: the X screen of display %s", display ? display : "(default)");
	obs_add_tick_callback(follow_input_desktop, nullptr);
	start_desktop_audio();
	return scene;
}

void desktop_scene_release(void)
{
	if (screen_source) {
		obs_remove_tick_callback(follow_input_desktop, nullptr);
		obs_source_release(screen_source);
	}
	screen_source = nullptr;
	if (audio_source) {
		obs_set_output_source(1, nullptr);
		obs_source_release(audio_source);
	}
	audio_source = nullptr;
}
