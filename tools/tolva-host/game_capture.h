/* The host's game capture source: id "game_capture" with the interaction
 * flag, a `window` setting ("title:folder:executable[:...]") and the
 * procedure "get_window". Once the game's program runs, it finds the
 * program's visible window on the input desktop's X display (plat desk),
 * draws its pixels (through XComposite, so a covered window still shows)
 * and answers its id in "hwnd"; when the window goes, or another desktop
 * takes the input, it looks for it again. Windows without _NET_WM_PID are
 * found by the process of the X client that made them (plat::win_list). */
#pragma once

void game_capture_register(void);
