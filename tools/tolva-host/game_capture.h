/* The host's game capture source: id "game_capture" with the interaction
 * flag, a `window` setting ("title:folder:executable[:...]") and the
 * procedure "get_window". Once the game's program runs, a thread of the
 * source finds the program's visible window on the input desktop's X
 * display (plat desk), reads its pixels (through XComposite, so a covered
 * window still shows) and answers its id in "hwnd"; when the window goes,
 * or another desktop takes the input, it looks for it again. Windows
 * without _NET_WM_PID are found by the process of the X client that made
 * them (plat::win_list).
 *
 * What a frame shows is decided per frame, not by how soon the thread
 * notices a change of the input desktop (it may take up to its search
 * interval, or longer): each picture the thread takes carries the X display
 * it was read from, and the source (a synchronous one, drawing a texture of
 * its own) draws the latest picture only in frames whose followed display
 * (game_capture_follow) is that display, and nothing in the others. So from
 * the frame in which the host follows a new input desktop on, no picture of
 * another desktop's window is drawn, however late the thread lets go of
 * it. */
#pragma once

#include <string>

void game_capture_register(void);
/* The X display of the input desktop the host follows in the frame about to
 * be rendered. Called by the host's tick step (desktop_scene), once a frame
 * on the render thread, before the sources' ticks. */
void game_capture_follow(const std::string &display);
/* Called on a capture thread before it lets go of its window because
 * another desktop takes the input; while it answers false the thread goes
 * on capturing that window (tests: a capture that lets go late). NULL:
 * none. */
void game_capture_set_release_hook(bool (*hook)(void));
