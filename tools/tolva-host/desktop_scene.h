/* The desktop scene: this machine's X screen (libobs' screen capture,
 * `xshm_input`), following the input desktop (plat desk: while a private
 * desktop is the input desktop, its X display is shown instead), and, as
 * desktop audio, the default PulseAudio or PipeWire output monitor when a
 * server is reachable (silence otherwise).
 *
 * What the module relies on (its guest view): once per publication of the
 * input desktop, the capture tells (plat desk_input_shown) the due time of
 * the first frame it rendered from that desktop and handed on to libobs'
 * video output as a frame of its own, not as a repeat of an earlier one;
 * every frame handed on with that due time or a later one shows the
 * desktop. It tells nothing before it has pointed the screen capture at the
 * desktop and rendered from it, however late that comes after the switch,
 * and nothing at all when it never does. The capture reaches a private
 * desktop's X server with the cookie this process's XAUTHORITY names (plat
 * xauth). */
#pragma once

#include <obs.h>

/* Loads the capture plug-ins and builds the scene; the log says which
 * screen and which audio source are in use. NULL when libobs refused. */
obs_scene_t *desktop_scene_create(void);
/* Stops following the input desktop and releases the screen capture and the
 * audio source (the scene is released by its owner). */
void desktop_scene_release(void);
/* Called on the render thread before the capture is pointed at another
 * desktop; while it answers false the capture stays as it is (tests: a
 * capture that lags behind the switch). NULL: none. */
void desktop_scene_set_repoint_hook(bool (*hook)(void));
/* The X screen's size in pixels; false without a display. */
bool desktop_screen_size(uint32_t *width, uint32_t *height);
