// The end of a suite that runs the test host in its process: the output
// stopped and the host shut down, under a watch that prints every thread's
// stack if the shutdown hangs. libobs's count of allocations left.
#pragma once

#include "../unit/hang_report.h"
#include "host.h"

inline long host_end_watched()
{
	hang_report report("the host's shutdown", 240);
	host_stop_output();
	return host_shutdown();
}
