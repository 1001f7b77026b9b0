#include "process_cleanup.h"

#include <obs-module.h>

int kill_all_process(int scope)
{
	blog(LOG_INFO, "kill_all_process %d: process clean-up not built yet", scope);
	return 0;
}

plat::win_id find_launcher_window(void)
{
	return 0;
}
