/* process_kill: trees of processes ended deepest first. */
#include "process_kill.h"

#include <obs-module.h>

#include <errno.h>

bool kill_process_tree(const process_list *snapshot, uint32_t pid, int depth)
{
	static const process_list empty;
	return plat::proc_terminate_tree(snapshot ? *snapshot : empty, pid, depth);
}

bool kill_process(const process_list *snapshot, uint32_t pid)
{
	errno = 0;
	if (kill_process_tree(snapshot, pid, 3))
		return true;
	/* A process that had ended by itself, or that a clean-up already ended
	 * under another of its names in the same snapshot, is gone as wanted:
	 * the answer stays false, but the log does not call it a failure. */
	if (errno == ESRCH)
		blog(LOG_DEBUG, "kill_process: %lu had already ended", (unsigned long)pid);
	else
		blog(LOG_DEBUG, "kill_process fail %lu", (unsigned long)(errno ? errno : ESRCH));
	return false;
}

void kill_window_owner(plat::window_id window, const char *display)
{
	plat::window_info info;
	if (plat::win_get(window, &info, display ? display : "") && info.pid != 0)
		plat::proc_terminate(info.pid);
}
