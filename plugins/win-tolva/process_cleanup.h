/* Ending the offered games and their helpers; the launcher windows. */
#pragma once

#include "process_lookup.h"
#include "win.h"

/* Scope bits of a clean-up. */
#define KILL_SCOPE_PRIVATE_ONLY 1 /* only games whose privacy flag is set */
#define KILL_SCOPE_BROWSERS 2     /* afterwards also the browsers */
#define KILL_SCOPE_ALL_USERS 4    /* processes of every user */

/* Posted to the launcher's windows: quit unless your game runs. */
#define LAUNCHER_MSG_QUIT 0x523

/* Ends the games of the list (their processes, launcher commands, extra
 * executables and sandboxes) and sets them idle. Returns the number of game
 * processes still running after their end was attempted. */
int kill_all_process(int scope);
/* Ends the private games whose guest's visit is over (its time ran out
 * while no connection of the guest was there to notice), once per visit. A
 * launch for the visit that comes later starts nothing (restart_process).
 * Returns the number of game processes still running. */
int end_ended_visits(void);
/* Ends the first process of each browser in the snapshot with its tree. */
void kill_browsers(const process_list *snapshot);
/* Posts LAUNCHER_MSG_QUIT to the top-level windows of the launcher that runs
 * from the host application's folder. */
void close_launcher_windows(void);
/* A player's cancel: the launcher from the host application's folder, and
 * the process the last launch through it started while that still runs, are
 * told to quit (LAUNCHER_MSG_QUIT), and each is waited for until it took the
 * message or is gone, all of them within one time-out (every step of
 * sending included); one that cannot take it (still starting, before its
 * channel and window exist, the sandbox command in front of it, or one that
 * does not take it in time) is ended with its descendants. Afterwards no
 * launcher starts the game any more; one it started before it took the
 * message still runs, for the caller's clean-up to end. Returns the number
 * of launchers told or ended. */
int cancel_launcher(void);
/* The launcher's visible window on the default desktop, found by its title;
 * 0 when there is none. */
plat::window_id find_launcher_window(void);
