/*
 * Starts libobs headless on X11 and owns the one output that streams the module's scenes.
 * host_startup must come first: it gives libobs an X display, resets video and audio, registers
 * the host's encoder and capture source, loads the plug-ins and the module, then builds the
 * scenes. host_create_output then makes the service, the encoders and the output, and saves the
 * scenes so the module learns of them. The file-scope output, service and encoder pointers are
 * shared by the accessors and released together in host_destroy_output. host_shutdown calls that
 * before it releases the scenes and shuts libobs down.
 */
#include "host.h"

#include "desktop_scene.h"
#include "game_capture.h"
#include "game_scenes.h"
#include "plugins.h"
#include "settings_follower.h"
#include "video_encoder.h"
#include "video_mode.h"

#include <obs-module.h>
#include <obs-nix-platform.h>
#include <util/bmem.h>
#include <util/platform.h>

#include <stdio.h>

#include <X11/Xlib.h>

namespace {

// Owned references; host_destroy_output releases each one once and sets it back to null.
obs_output_t *output;
obs_service_t *service;
obs_encoder_t *video_encoder;
obs_encoder_t *audio_encoder;
/* The X connection libobs is given as its platform display, as a desktop
 * host application hands it its own. */
Display *platform_display;

// 48 kHz stereo. A nonzero buffering_ms fixes the buffer at that size, and 0 leaves
// fixed_buffering off.
bool reset_audio(uint32_t buffering_ms)
{
	struct obs_audio_info2 oai = {};
	oai.samples_per_sec = 48000;
	oai.speakers = SPEAKERS_STEREO;
	oai.max_buffering_ms = buffering_ms;
	oai.fixed_buffering = buffering_ms != 0;
	return obs_reset_audio2(&oai);
}

bool build_scenes(const host_options &opts)
{
	obs_scene_t *desktop = desktop_scene_create();
	if (!desktop)
		return false;
	std::vector<game_scene_spec> specs;
	for (const auto &game : opts.games) {
		game_scene_spec spec;
		spec.hash_name = game.first;
		spec.window = game.second;
		// A game is private or sandboxed if its hash name appears anywhere in the list, so
		// duplicates in the list do no harm.
		for (const std::string &name : opts.privacy_games)
			spec.privacy = spec.privacy || name == game.first;
		for (const std::string &name : opts.sandboxie_games)
			spec.sandboxie = spec.sandboxie || name == game.first;
		specs.push_back(spec);
	}
	game_scenes_create(specs, desktop);
	return true;
}

} // namespace

bool host_startup(const host_options &opts)
{
	/* Without a display of the host's, libobs opens its own connections
	 * where it needs them but reports the X server as missing. */
	XInitThreads();
	// The display is opened only once; host_shutdown closes it and clears the pointer.
	if (!platform_display)
		platform_display = XOpenDisplay(nullptr);
	obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
	obs_set_nix_platform_display(platform_display);
	if (!obs_startup("en-US", opts.config_dir.c_str(), nullptr)) {
		fprintf(stderr, "tolva-host: obs_startup failed (is there an X display?)\n");
		return false;
	}
	video_mode mode;
	mode.width = opts.width;
	mode.height = opts.height;
	mode.fps = opts.fps;
	// If either reset fails, start-up stops before any plug-in or the module is loaded.
	if (!video_mode_reset(mode) || !reset_audio(opts.audio_buffering_ms)) {
		fprintf(stderr, "tolva-host: cannot reset video or audio\n");
		return false;
	}
	// Stored as the current mode so host_create_output builds its video encoder for it.
	video_mode_set_current(mode);
	video_mode_allow_hevc(opts.hevc_enabled);
	video_encoder_register();
	game_capture_register();
	// obs-ffmpeg supplies the ffmpeg_opus audio encoder that host_create_output creates.
	if (!plugins_load_system("image-source") || !plugins_load_system("obs-ffmpeg"))
		return false;
	if (!plugins_load(opts.module_path, opts.module_data))
		return false;
	return build_scenes(opts);
}

obs_output_t *host_create_output(const host_options &opts)
{
	service = obs_service_create("rtsp_common", "tolva service", nullptr, nullptr);
	video_encoder = video_mode_encoder(video_mode_current(), service);
	obs_data_t *as = obs_data_create();
	obs_data_set_int(as, "bitrate", 128);
	audio_encoder = obs_audio_encoder_create("ffmpeg_opus", "tolva audio", as, 0, nullptr);
	obs_data_release(as);
	// All three are created before the check, so after a null return the globals still hold
	// whatever was made, and host_destroy_output releases it.
	if (!service || !video_encoder || !audio_encoder)
		return nullptr;
	obs_encoder_set_audio(audio_encoder, obs_get_audio());

	obs_data_t *s = obs_data_create();
	obs_data_set_string(s, "uuid", opts.uuid.c_str());
	obs_data_set_string(s, "match_code", opts.match_code.c_str());
	obs_data_set_int(s, "port_from", opts.port_from);
	obs_data_set_int(s, "port_to", opts.port_to);
	obs_data_set_bool(s, "auto_close", opts.auto_close);
	obs_data_set_bool(s, "hevc_enabled", opts.hevc_enabled);
	obs_data_set_string(s, "scene_order", opts.scene_order.c_str());
	// Marks the settings as coming from the host's user interface, as host_update_output does for
	// later changes.
	obs_data_set_bool(s, "setting_changed_from_ui", true);
	output = obs_output_create("rtsp_output", "tolva output", s, nullptr);
	obs_data_release(s);
	if (!output)
		return nullptr;
	// Zero retries: libobs does not reconnect this output after it drops.
	obs_output_set_reconnect_settings(output, 0, 0);
	obs_output_set_video_encoder(output, video_encoder);
	obs_output_set_audio_encoder(output, audio_encoder, 0);
	obs_output_set_service(output, service);
	// Starts counting the output's "updated" signals, which host_updated_count reports.
	settings_follower_start(output);
	/* The module learns of scenes from libobs' source signals, which it
	 * listens to once its output exists: save the scene collection now, as
	 * the host application does, so the scenes built above reach it. */
	for (obs_scene_t *scene : game_scenes_all())
		obs_source_save(obs_scene_get_source(scene));
	return output;
}

obs_output_t *host_output(void)
{
	return output;
}

obs_encoder_t *host_video_encoder(void)
{
	return video_encoder;
}

obs_service_t *host_service(void)
{
	return service;
}

// The output switches to the new encoder before the old reference held here is released; after
// that, this file holds the caller's reference to encoder.
void host_set_video_encoder(obs_encoder_t *encoder)
{
	if (output)
		obs_output_set_video_encoder(output, encoder);
	obs_encoder_release(video_encoder);
	video_encoder = encoder;
}

bool host_start_output(void)
{
	return output && obs_output_start(output);
}

void host_stop_output(void)
{
	if (output)
		obs_output_stop(output);
}

// Expects host_create_output to have succeeded, because output is not checked here.
void host_update_output(obs_data_t *keys)
{
	obs_data_set_bool(keys, "setting_changed_from_ui", true);
	obs_output_update(output, keys);
}

int host_updated_count(void)
{
	return settings_follower_updated_count();
}

void host_destroy_output(void)
{
	// Following stops first, while the output still exists.
	settings_follower_stop();
	if (output)
		obs_output_release(output);
	output = nullptr;
	obs_encoder_release(video_encoder);
	obs_encoder_release(audio_encoder);
	obs_service_release(service);
	// Setting these to null means a second call, such as the one in host_shutdown after an earlier
	// destroy, releases nothing twice.
	video_encoder = audio_encoder = nullptr;
	service = nullptr;
}

long host_shutdown(void)
{
	/* A start-up that failed before libobs was up left nothing of it to
	 * release (and libobs's calls need it up). */
	if (obs_initialized()) {
		host_destroy_output();
		game_scenes_release();
		desktop_scene_release();
		obs_shutdown();
	}
	plugins_forget();
	obs_set_nix_platform_display(nullptr);
	if (platform_display)
		XCloseDisplay(platform_display);
	platform_display = nullptr;
	// Counted after every release above, so a nonzero result is memory still held.
	return bnum_allocs();
}
