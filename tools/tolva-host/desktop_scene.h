/* The desktop scene: this machine's X screen (libobs' screen capture,
 * `xshm_input`), following the input desktop (plat desk: while a private
 * desktop is the input desktop, its X display is shown instead), and, as
 * desktop audio, the default PulseAudio or PipeWire output monitor when a
 * server is reachable (silence otherwise).
 *
 * What the module relies on (its guest view): once per publication of the
 * input desktop, the host tells (plat desk_input_shown) the due time of the
 * first frame of the output, whatever scene it shows, that was rendered
 * only from that desktop (or from nothing) and handed on to libobs' video
 * output as a frame of its own, not as a repeat of an earlier one; every
 * frame handed on with that due time or a later one shows that desktop
 * only. A frame counts once every visible source of the output's
 * scene (nested scenes and groups too) renders only from the desktop or
 * nothing in it: the screen capture once pointed at it; a game capture,
 * which draws in each frame only pixels read from the desktop the host
 * follows in that frame (game_capture_follow), however late its thread
 * lets go of a window of another; a source without video. Any other source
 * keeps the frame from counting. The host tells nothing before that,
 * however late it comes after the switch, and nothing at all when it never
 * comes. The capture reaches a private desktop's X server with the cookie
 * this process's XAUTHORITY names (plat xauth). */
#pragma once

#include <obs.h>

/* Loads the capture plug-ins and builds the scene; the log says which
 * screen and which audio source are in use. NULL when libobs refused. */
obs_scene_t *desktop_scene_create(void);
/* Stops following the input desktop and releases the screen capture and the
 * audio source (the scene is released by its owner). */
void desktop_scene_release(void);
/* Around obs_reset_video: the search for a publication's first frame lets go
 * of libobs' video (a raw-video callback keeps it active, and libobs refuses
 * to reset an active video) and goes on on the new video after the end. */
void desktop_scene_video_reset_begin(void);
void desktop_scene_video_reset_end(void);
/* Called on the render thread before the captures follow another desktop;
 * while it answers false they stay as they are (tests: a capture that lags
 * behind the switch). NULL: none. */
void desktop_scene_set_repoint_hook(bool (*hook)(void));
/* The X screen's size in pixels; false without a display. */
bool desktop_screen_size(uint32_t *width, uint32_t *height);
