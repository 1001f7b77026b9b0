/* Ending the offered games and their helpers; the launcher windows. */
#pragma once

/* Scope bits: 1 private games only, 2 also browsers, 4 every user.
 * Returns the number of game processes still running afterwards. */
int kill_all_process(int scope);

#include "win.h"

/* The launcher's window, or 0. */
plat::win_id find_launcher_window(void);
