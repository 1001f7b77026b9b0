#include "process_cleanup.h"

#include <obs-module.h>

int kill_all_process(int scope)
{
	blog(LOG_INFO, "kill_all_process %d: process clean-up not built yet", scope);
	return 0;
}

void close_launcher_windows(void)
{
	blog(LOG_INFO, "close_launcher_windows: process clean-up not built yet");
}
