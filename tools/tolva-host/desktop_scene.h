/* The desktop scene: this machine's X screen (libobs' screen capture,
 * `xshm_input`), following the input desktop (plat desk: while a private
 * desktop is the input desktop, its X display is shown instead), and, as
 * desktop audio, the default PulseAudio or PipeWire output monitor when a
 * server is reachable (silence otherwise).
 *
 * What the module relies on (its guest view): the input desktop is read
 * from the X server at the start of every frame, before the frame is
 * rendered, and the capture is pointed at it in that same frame. libobs
 * stamps a frame with the time it was due, which is never later than that
 * start, so every frame stamped after the module published a new input
 * desktop shows that desktop. The capture reaches a private desktop's X
 * server with the cookie this process's XAUTHORITY names (plat xauth). */
#pragma once

#include <obs.h>

/* Loads the capture plug-ins and builds the scene; the log says which
 * screen and which audio source are in use. NULL when libobs refused. */
obs_scene_t *desktop_scene_create(void);
/* Stops following the input desktop and releases the screen capture and the
 * audio source (the scene is released by its owner). */
void desktop_scene_release(void);
/* The X screen's size in pixels; false without a display. */
bool desktop_screen_size(uint32_t *width, uint32_t *height);
