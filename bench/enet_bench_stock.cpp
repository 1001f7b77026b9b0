/* The workload on Debian's stock ENet (MTU 1400): "SIZE RATE DATAGRAMS". */
#include "enet_workload.h"

#include <cstdio>

int main()
{
	enet_initialize();
	for (auto [size, count] : {std::pair<size_t, int>{1024, 20000}, {65536, 1000}}) {
		enet_workload_result r = enet_workload_run(size, count, 0);
		printf("%zu %.0f %u\n", size, r.rate, r.datagrams);
	}
	enet_deinitialize();
	return 0;
}
