/* Ending processes and their descendants. */
#pragma once

#include "process_lookup.h"
#include "win.h"

/* Ends the process and its descendants four generations down; false when
 * the process could not be ended, logged as "kill_process fail %lu" with the
 * error number, or had already ended (logged as such). */
bool kill_process(const process_list *snapshot, uint32_t pid);
/* Ends the children of pid (recursively while depth is above 0), then pid;
 * the answer is whether pid itself could be ended. */
bool kill_process_tree(const process_list *snapshot, uint32_t pid, int depth);
/* Ends the process that owns the window on the display ("" the current
 * one); nothing when the owner is unknown. */
void kill_window_owner(plat::window_id window, const char *display);
