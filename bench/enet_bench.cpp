/* Our patched ENet on the GIO socket layer against Debian's stock ENet (run
 * as its own program: the two export the same symbols): the same loopback
 * workload at the same MTU (900, so the same datagrams), reliable and
 * unreliable, 1 KiB and 64 KiB messages. Each line ends with the ratios of
 * ours to stock: message rate (goal 0.95 or more) and CPU a message. */
#define TOLVA_PATCHED_ENET 1
#include "enet_workload.h"

#include <algorithm>
#include <cstdio>
#include <vector>

/* The round with the median rate. */
static enet_workload_result median_round(std::vector<enet_workload_result> runs)
{
	std::sort(runs.begin(), runs.end(), [](const enet_workload_result &a,
					       const enet_workload_result &b) { return a.rate < b.rate; });
	return runs[runs.size() / 2];
}

int main()
{
	enet_initialize();
	/* Rounds alternate the two builds; each figure is the median round. */
	const int rounds = 3;
	const size_t loads = sizeof(enet_workload_loads) / sizeof(enet_workload_loads[0]);
	std::vector<std::vector<enet_workload_result>> ours_runs(loads), stock_runs(loads);
	for (int round = 0; round < rounds; round++) {
		FILE *child = popen(TOLVA_ENET_BENCH_STOCK, "r");
		enet_workload_result r;
		for (size_t i = 0; child && i < loads &&
				   fscanf(child, "%lf %lf %u %lf", &r.rate, &r.cpu_us, &r.datagrams,
					  &r.delivered) == 4;
		     i++)
			stock_runs[i].push_back(r);
		if (child)
			pclose(child);
		for (size_t i = 0; i < loads; i++)
			ours_runs[i].push_back(enet_workload_run(enet_workload_loads[i]));
	}
	std::vector<enet_workload_result> ours, stock;
	for (size_t i = 0; i < loads; i++) {
		if (stock_runs[i].size() != (size_t)rounds) {
			fprintf(stderr, "the stock ENet runs gave too few results\n");
			return 1;
		}
		ours.push_back(median_round(ours_runs[i]));
		stock.push_back(median_round(stock_runs[i]));
	}

	printf("MTU %u on both sides; CPU is the servicing thread's user + system time\n",
	       enet_workload_mtu);
	printf("%-7s %-10s %-6s %10s %9s %10s %9s %11s %10s\n", "message", "mode", "build",
	       "msg/s", "cpu us/msg", "datagrams", "delivered", "rate ratio", "cpu ratio");
	for (size_t i = 0; i < ours.size(); i++) {
		const enet_workload_load &load = enet_workload_loads[i];
		const char *size = load.size == 1024 ? "1 KiB" : "64 KiB";
		const char *mode = load.reliable ? "reliable" : "unreliable";
		const enet_workload_result &s = stock[i], &o = ours[i];
		printf("%-7s %-10s %-6s %10.0f %9.2f %10u %9.3f\n", size, mode, "stock", s.rate,
		       s.cpu_us, s.datagrams, s.delivered);
		printf("%-7s %-10s %-6s %10.0f %9.2f %10u %9.3f %11.2f %10.2f\n", size, mode, "ours",
		       o.rate, o.cpu_us, o.datagrams, o.delivered, s.rate > 0 ? o.rate / s.rate : 0.0,
		       s.cpu_us > 0 ? o.cpu_us / s.cpu_us : 0.0);
	}
	return 0;
}
