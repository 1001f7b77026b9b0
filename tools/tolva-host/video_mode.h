/* The video the host streams: the X screen (the canvas) scaled to the
 * output size at a frame rate, encoded as H.264 or HEVC. A player's
 * viewport wish changes it; the output is stopped only when the size, the
 * frame rate or the codec really change. */
#pragma once

#include <obs.h>

#include <stdint.h>

struct video_mode {
	uint32_t width = 0;
	uint32_t height = 0;
	uint32_t fps = 0;
	bool hevc = false;
};

/* obs_reset_video for the mode: the canvas is the X screen's size (the
 * output's when there is no screen size), the output is the mode's. */
bool video_mode_reset(const video_mode &mode);
/* The mode the output streams (set at start-up, then by video_mode_apply
 * once the output runs again). */
void video_mode_set_current(const video_mode &mode);
/* Whether the host may send HEVC (its `hevc_enabled`) at all. */
void video_mode_allow_hevc(bool allowed);
/* A video encoder of the mode for the current video (HEVC when the mode
 * says so and libx265 is there), with the service's settings applied; the
 * log says which codec. */
obs_encoder_t *video_mode_encoder(const video_mode &mode, obs_service_t *service);
/* Applies a player's wish (limited to what the encoders take); restarts
 * the output's encoder when something changed. False when the new mode
 * could not be set (the previous one is then kept). */
bool video_mode_apply(const video_mode &wish);
video_mode video_mode_current(void);
