/*
 * Keeps the mode the host streams and changes it on request. A wish is clamped to what the
 * encoders take and compared with the current mode. Only on a real change is the output stopped,
 * the libobs video reset, a new encoder set and the output started again. The current mode is read
 * and written under mode_mutex.
 */
#include "video_mode.h"

#include "game_scenes.h"
#include "host.h"
#include "desktop_scene.h"
#include "video_encoder.h"

#include <util/platform.h>

#include <algorithm>
#include <mutex>
#include <stdio.h>

namespace {

/* Sizes the encoders take: even, from 64 up to 4096 pixels a side. */
const uint32_t min_side = 64, max_side = 4096;
const uint32_t max_fps = 120;

std::mutex mode_mutex;
video_mode current;
// False until video_mode_allow_hevc sets it, so HEVC wishes give H.264 by default.
bool hevc_allowed;

uint32_t clamp_side(uint32_t v)
{
	// Clamped, then the low bit is cleared: 1921 gives 1920, 5000 gives 4096, and 10 gives 64.
	return std::clamp(v, min_side, max_side) & ~1u;
}

video_mode limited(const video_mode &wish)
{
	video_mode m;
	m.width = clamp_side(wish.width);
	m.height = clamp_side(wish.height);
	m.fps = std::clamp(wish.fps, 1u, max_fps);
	// HEVC only when it is asked for, allowed, and libx265 is present.
	m.hevc = wish.hevc && hevc_allowed && video_encoder_hevc_available();
	return m;
}

/* About 0.07 bits a pixel, from 2 to 20 Mbit/s. */
int bitrate_kbps(const video_mode &m)
{
	// Example: 1920x1080 at 60 gives 8709 kbit/s; 1280x720 at 30 gives 1935, which is raised to
	// 2000.
	uint64_t kbps = (uint64_t)m.width * m.height * m.fps * 7 / 100 / 1000;
	return (int)std::clamp<uint64_t>(kbps, 2000, 20000);
}

bool wait_inactive(obs_output_t *output)
{
	// Polls every 10 ms for up to 500 tries, about 5 seconds.
	for (int i = 0; i < 500 && obs_output_active(output); i++)
		os_sleep_ms(10);
	return !obs_output_active(output);
}

} // namespace

bool video_mode_reset(const video_mode &mode)
{
	struct obs_video_info ovi = {};
	ovi.graphics_module = "libobs-opengl";
	ovi.fps_num = mode.fps;
	ovi.fps_den = 1;
	ovi.output_width = mode.width;
	ovi.output_height = mode.height;
	// The canvas is the screen's size; without a screen size, it is the mode's output size.
	if (!desktop_screen_size(&ovi.base_width, &ovi.base_height)) {
		ovi.base_width = mode.width;
		ovi.base_height = mode.height;
	}
	ovi.output_format = VIDEO_FORMAT_NV12;
	ovi.adapter = 0;
	ovi.gpu_conversion = true;
	ovi.colorspace = VIDEO_CS_709;
	ovi.range = VIDEO_RANGE_PARTIAL;
	ovi.scale_type = OBS_SCALE_BICUBIC;
	int ret = obs_reset_video(&ovi);
	if (ret != OBS_VIDEO_SUCCESS) {
		blog(LOG_WARNING, "tolva-host: cannot set the video to %ux%u@%u (%d)", mode.width,
			mode.height, mode.fps, ret);
		return false;
	}
	return true;
}

void video_mode_set_current(const video_mode &mode)
{
	std::lock_guard<std::mutex> lock(mode_mutex);
	current = mode;
}

void video_mode_allow_hevc(bool allowed)
{
	hevc_allowed = allowed;
}

obs_encoder_t *video_mode_encoder(const video_mode &mode, obs_service_t *service)
{
	video_mode m = mode;
	m.hevc = mode.hevc && video_encoder_hevc_available();
	obs_data_t *vs = obs_data_create();
	obs_data_set_int(vs, "bitrate", bitrate_kbps(m));
	obs_encoder_t *enc = obs_video_encoder_create(
		m.hevc ? TOLVA_HEVC_ENCODER_ID : TOLVA_H264_ENCODER_ID, "tolva video", vs, nullptr);
	obs_data_release(vs);
	if (!enc)
		return nullptr;
	obs_encoder_set_video(enc, obs_get_video());
	obs_data_t *settings = obs_encoder_get_settings(enc);
	if (service)
		obs_service_apply_encoder_settings(service, settings, nullptr);
	obs_encoder_update(enc, settings);
	obs_data_release(settings);
	blog(LOG_INFO, "tolva-host: video codec: %s, %ux%u at %u frames a second, %d kbit/s",
	       m.hevc ? "HEVC (libx265)" : "H.264 (libx264)", m.width, m.height, m.fps,
	       bitrate_kbps(m));
	return enc;
}

video_mode video_mode_current(void)
{
	std::lock_guard<std::mutex> lock(mode_mutex);
	return current;
}

bool video_mode_apply(const video_mode &wish)
{
	video_mode want = limited(wish);
	// Compared after limiting, so a repeated or out-of-range wish that maps to the current mode
	// changes nothing.
	video_mode was = video_mode_current();
	if (want.width == was.width && want.height == was.height && want.fps == was.fps &&
	    want.hevc == was.hevc)
		return true;
	obs_output_t *output = host_output();
	bool active = output && obs_output_active(output);
	if (active) {
		obs_output_stop(output);
		if (!wait_inactive(output)) {
			blog(LOG_WARNING, "tolva-host: the output did not stop; video unchanged");
			return false;
		}
	}
	desktop_scene_video_reset_begin();
	bool ok = video_mode_reset(want);
	video_mode now = ok ? want : was;
	// On failure the previous mode is set again and kept as current.
	if (!ok)
		video_mode_reset(was);
	desktop_scene_video_reset_end();
	game_scenes_fit();
	/* The old encoder belongs to the video that was just replaced. libobs
	 * opens an encoder only when the output starts: an HEVC encoder that
	 * does not open gives way to H.264. */
	obs_encoder_t *enc = video_mode_encoder(now, host_service());
	if (enc)
		host_set_video_encoder(enc);
	// When the output was not running, it is not started, and this counts as started.
	bool started = !active || obs_output_start(output);
	// Only an HEVC start failure is retried, using an H.264 encoder.
	if (!started && now.hevc) {
		blog(LOG_WARNING, "tolva-host: HEVC did not start; using H.264");
		now.hevc = false;
		enc = video_mode_encoder(now, host_service());
		if (enc)
			host_set_video_encoder(enc);
		started = obs_output_start(output);
	}
	if (!started)
		blog(LOG_WARNING, "tolva-host: the output did not start again");
	// Recorded even when the output failed to start, so the next identical wish returns early.
	video_mode_set_current(now);
	return ok && enc && started;
}
