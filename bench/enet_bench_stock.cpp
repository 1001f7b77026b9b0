/* The workload on Debian's stock ENet, one line a load:
 * "RATE CPU_US DATAGRAMS DELIVERED". */
#include "enet_workload.h"

#include <cstdio>

int main()
{
	enet_initialize();
	for (const enet_workload_load &load : enet_workload_loads) {
		enet_workload_result r = enet_workload_run(load);
		printf("%.0f %.3f %u %.4f\n", r.rate, r.cpu_us, r.datagrams, r.delivered);
	}
	enet_deinitialize();
	return 0;
}
