/* The workload on Debian's stock ENet, one line a load:
 * "RATE CPU_US DATAGRAMS DELIVERED"; every load, or the one whose index is
 * the argument. */
#include "enet_workload.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
	const size_t loads = sizeof(enet_workload_loads) / sizeof(enet_workload_loads[0]);
	size_t only = argc > 1 ? strtoul(argv[1], nullptr, 10) : loads;
	enet_initialize();
	for (size_t i = 0; i < loads; i++) {
		if (only < loads && i != only)
			continue;
		enet_workload_result r = enet_workload_run(enet_workload_loads[i]);
		printf("%.0f %.3f %u %.4f\n", r.rate, r.cpu_us, r.datagrams, r.delivered);
	}
	enet_deinitialize();
	return 0;
}
