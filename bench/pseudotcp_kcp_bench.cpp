/* A reliable stream of 10 MB between two libnice agents over a relayed link
 * with 50 ms delay and 0, 2 and 10 % loss (in a network namespace of its
 * own when run as root): plain pseudo-TCP against pseudo-TCP inside KCP, in
 * one run. Per run: throughput, and the latency of each 1 KiB block from
 * the moment the stream took it to the moment its last byte arrived (p50,
 * p99, max). Last line: the ratios (goal: KCP's p99 at 10 % loss at most
 * 0.5 of plain's, its throughput at 0 % loss at least 0.8 of plain's).
 * Usage: tolva-pseudotcp-kcp-bench [MB] [seconds per run, at most] */
#include "nice_reliable_pair.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr size_t kBlock = 1024;

struct Result {
	double mbit = 0;
	double p50 = 0, p99 = 0, max = 0; // ms
	size_t received = 0;
	bool whole = false;
	bool connected = false;
};

Result run(bool kcp, double loss, size_t size, int cap_s)
{
	Result r;
	NiceReliablePair pair;
	if (nice_pair_connect(&pair, kcp, 50, loss, 60000) != 0) {
		nice_pair_free(&pair);
		return r;
	}
	r.connected = true;
	std::string data(size, 0);
	guint32 x = 7;
	for (char &c : data) {
		x = x * 1664525u + 1013904223u;
		c = (char)(x >> 24);
	}
	size_t blocks = size / kBlock;
	std::vector<gint64> taken(blocks, 0), arrived(blocks, 0);
	size_t sent = 0, received = 0;
	bool in_order = true;
	pair.end[1].on_data = [&](const char *buf, size_t len) {
		if (received + len > size || data.compare(received, len, buf, len) != 0)
			in_order = false;
		size_t before = received / kBlock;
		received += len;
		gint64 now = g_get_monotonic_time();
		for (size_t b = before; b < received / kBlock && b < blocks; ++b)
			arrived[b] = now;
	};
	gint64 start = g_get_monotonic_time();
	nice_pair_run_until(&pair, [&] {
		size_t before = sent / kBlock;
		nice_pair_push(&pair, 0, data.data(), size, &sent);
		gint64 now = g_get_monotonic_time();
		for (size_t b = before; b < sent / kBlock && b < blocks; ++b)
			taken[b] = now;
		return received >= size;
	}, cap_s * 1000);
	gint64 elapsed = g_get_monotonic_time() - start;
	r.received = received;
	r.whole = in_order && received == size;
	r.mbit = received * 8.0 / (elapsed / 1e6) / 1e6;
	std::vector<double> lat;
	for (size_t b = 0; b < blocks; ++b)
		if (arrived[b])
			lat.push_back((arrived[b] - taken[b]) / 1000.0);
	std::sort(lat.begin(), lat.end());
	if (!lat.empty()) {
		r.p50 = lat[lat.size() / 2];
		r.p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
		r.max = lat.back();
	}
	nice_pair_free(&pair);
	return r;
}

} // namespace

int main(int argc, char **argv)
{
	size_t mb = argc > 1 ? strtoul(argv[1], nullptr, 10) : 10;
	int cap_s = argc > 2 ? atoi(argv[2]) : 120;
	if (nice_pair_namespace() != 0)
		fprintf(stderr, "not root: running on the host's loopback\n");
	const double losses[] = {0, 2, 10};
	Result plain[3], kcp[3];
	printf("%zu MB one way, 50 ms delay each way, at most %d s a run\n", mb, cap_s);
	printf("%-6s %-14s %10s %9s %9s %9s %s\n", "loss", "transport", "Mbit/s", "p50 ms", "p99 ms",
	       "max ms", "");
	for (int i = 0; i < 3; ++i) {
		for (bool k : {false, true}) {
			Result r = run(k, losses[i], mb * 1000 * 1000, cap_s);
			(k ? kcp : plain)[i] = r;
			char note[64] = "";
			if (!r.connected)
				snprintf(note, sizeof note, "(did not connect)");
			else if (!r.whole)
				snprintf(note, sizeof note, "(only %.1f MB in the time)", r.received / 1e6);
			printf("%-6s %-14s %10.2f %9.0f %9.0f %9.0f %s\n",
			       (std::to_string((int)losses[i]) + " %").c_str(), k ? "pseudo-TCP+KCP" : "pseudo-TCP",
			       r.mbit, r.p50, r.p99, r.max, note);
			fflush(stdout);
		}
	}
	double throughput = plain[0].mbit > 0 ? kcp[0].mbit / plain[0].mbit : 0;
	double p99 = plain[2].p99 > 0 ? kcp[2].p99 / plain[2].p99 : 0;
	printf("ratio KCP/plain: throughput at 0 %% loss %.2f (goal >= 0.8), p99 latency at 10 %% loss "
	       "%.2f (goal <= 0.5)\n", throughput, p99);
	return 0;
}
