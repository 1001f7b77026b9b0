/* win: top-level windows of the current X display. */
#pragma once

namespace plat {

/* A window of the display; 0 is none. */
typedef unsigned long win_id;

/* The window that has the input focus, or 0. */
win_id win_foreground();
/* The window's parent below the root, or 0. */
win_id win_parent(win_id w);
bool win_is_minimized(win_id w);
bool win_set_foreground(win_id w);
/* Shows a minimised window again. */
bool win_restore(win_id w);

} // namespace plat
