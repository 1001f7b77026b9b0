#include "ssc/sofia_thread.h"

#include <obs-module.h>

int sofia_thread_start(const char *uuid)
{
	blog(LOG_DEBUG, "sip runner: not built yet");
	return -1;
}
