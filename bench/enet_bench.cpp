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

static double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

/* One run of a load on stock ENet, in its own program. */
static bool stock_run(size_t load, enet_workload_result *r)
{
	std::string command = std::string(TOLVA_ENET_BENCH_STOCK) + " " + std::to_string(load);
	FILE *child = popen(command.c_str(), "r");
	if (!child)
		return false;
	bool read = fscanf(child, "%lf %lf %u %lf", &r->rate, &r->cpu_us, &r->datagrams,
			   &r->delivered) == 4;
	pclose(child);
	return read;
}

int main()
{
	enet_initialize();
	/* Each round runs every load on both builds back to back, the first
	 * build alternating, so both see the machine in the same state; a
	 * figure is the median over the rounds and a ratio the median of the
	 * rounds' ratios. */
	const int rounds = 9;
	const size_t loads = sizeof(enet_workload_loads) / sizeof(enet_workload_loads[0]);
	std::vector<std::vector<enet_workload_result>> ours_runs(loads), stock_runs(loads);
	for (int round = 0; round < rounds; round++)
		for (size_t i = 0; i < loads; i++) {
			enet_workload_result s, o;
			if (round % 2)
				o = enet_workload_run(enet_workload_loads[i]);
			if (!stock_run(i, &s)) {
				fprintf(stderr, "the stock ENet run gave no result\n");
				return 1;
			}
			if (round % 2 == 0)
				o = enet_workload_run(enet_workload_loads[i]);
			stock_runs[i].push_back(s);
			ours_runs[i].push_back(o);
		}
	auto figure = [&](const std::vector<enet_workload_result> &runs, auto field) {
		std::vector<double> v;
		for (const enet_workload_result &r : runs)
			v.push_back(field(r));
		return median(v);
	};
	auto ratio = [&](size_t i, auto field, double *low, double *high) {
		std::vector<double> v;
		for (int k = 0; k < rounds; k++) {
			double base = field(stock_runs[i][k]);
			v.push_back(base > 0 ? field(ours_runs[i][k]) / base : 0.0);
		}
		std::sort(v.begin(), v.end());
		*low = v.front();
		*high = v.back();
		return median(v);
	};
	auto rate = [](const enet_workload_result &r) { return r.rate; };
	auto cpu = [](const enet_workload_result &r) { return r.cpu_us; };
	auto sent = [](const enet_workload_result &r) { return (double)r.datagrams; };
	auto delivered = [](const enet_workload_result &r) { return r.delivered; };

	printf("MTU %u on both sides; CPU is the servicing thread's user + system time\n",
	       enet_workload_mtu);
	printf("%d rounds; ratios of ours to stock: median of the rounds' ratios (lowest-highest)\n",
	       rounds);
	printf("%-7s %-10s %-6s %10s %9s %10s %9s %17s %17s\n", "message", "mode", "build",
	       "msg/s", "cpu us/msg", "datagrams", "delivered", "rate ratio", "cpu ratio");
	for (size_t i = 0; i < loads; i++) {
		const enet_workload_load &load = enet_workload_loads[i];
		const char *size = load.size == 1024 ? "1 KiB" : "64 KiB";
		const char *mode = load.reliable ? "reliable" : "unreliable";
		for (auto *runs : {&stock_runs[i], &ours_runs[i]})
			printf("%-7s %-10s %-6s %10.0f %9.2f %10.0f %9.3f%s", size, mode,
			       runs == &ours_runs[i] ? "ours" : "stock", figure(*runs, rate),
			       figure(*runs, cpu), figure(*runs, sent), figure(*runs, delivered),
			       runs == &ours_runs[i] ? "" : "\n");
		double rate_low, rate_high, cpu_low, cpu_high;
		double rate_ratio = ratio(i, rate, &rate_low, &rate_high);
		double cpu_ratio = ratio(i, cpu, &cpu_low, &cpu_high);
		printf(" %5.2f (%.2f-%.2f) %5.2f (%.2f-%.2f)\n", rate_ratio, rate_low, rate_high,
		       cpu_ratio, cpu_low, cpu_high);
	}
	return 0;
}
