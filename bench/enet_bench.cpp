/* Messages per second through our patched ENet on GIO and through Debian's
 * stock ENet (run as its own program: the two export the same symbols), the
 * same loopback workload in one run, and their ratio (goal: 0.8 or more).
 * Ours runs twice: with its host MTU of 900, and with stock's 1400, which
 * sends the same datagrams as stock and so shows the socket layer's cost. */
#define TOLVA_PATCHED_ENET 1
#include "enet_workload.h"

#include <cstdio>
#include <map>
#include <utility>

int main()
{
	const std::pair<size_t, int> loads[] = {{1024, 20000}, {65536, 1000}};
	enet_initialize();
	std::map<size_t, enet_workload_result> ours, ours_1400, stock;
	for (auto [size, count] : loads) {
		ours[size] = enet_workload_run(size, count, 0);
		ours_1400[size] = enet_workload_run(size, count, 1400);
	}

	FILE *child = popen(TOLVA_ENET_BENCH_STOCK, "r");
	size_t size;
	enet_workload_result r;
	while (child && fscanf(child, "%zu %lf %u", &size, &r.rate, &r.datagrams) == 3)
		stock[size] = r;
	if (child)
		pclose(child);

	printf("%-10s %-20s %12s %10s %8s\n", "message", "transport", "msg/s", "datagrams",
	       "ratio");
	for (auto [size, count] : loads) {
		const char *name = size == 1024 ? "1 KiB" : "64 KiB";
		double base = stock[size].rate;
		printf("%-10s %-20s %12.0f %10u %8s\n", name, "stock ENet", base, stock[size].datagrams,
		       "1.00");
		for (auto &[label, result] : {std::pair<const char *, enet_workload_result>{
						      "ours (MTU 900)", ours[size]},
					      {"ours (MTU 1400)", ours_1400[size]}})
			printf("%-10s %-20s %12.0f %10u %8.2f\n", name, label, result.rate,
			       result.datagrams, base > 0 ? result.rate / base : 0.0);
	}
	return 0;
}
