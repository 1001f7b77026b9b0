/* The link of the relays between two ends (the reliable pair's relay, the
 * benches' TUN wire): a delay each way, random loss from a fixed seed, and a
 * rate each way whose queue holds at most queue_ms at that rate. Times are
 * g_get_monotonic_time() microseconds. One thread uses it. */
#pragma once

#include <glib.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>

struct lossy_link {
	int delay_ms = 0;
	double loss_percent = 0;
	double rate_bps = 0; // 0: no limit
	int queue_ms = 0;

	enum fate { queued, lost, overflow };

	/* Takes `n` bytes towards end `to` (0 or 1) at `now`. */
	fate take(int to, const char *data, size_t n, gint64 now)
	{
		if (chance(rng) < loss_percent)
			return lost;
		gint64 at = now;
		if (rate_bps > 0) {
			gint64 start = std::max(busy_until[to], now);
			if (start - now > (gint64)queue_ms * 1000)
				return overflow; // the queue is full
			busy_until[to] = start + (gint64)(n * 8 * 1e6 / rate_bps);
			at = busy_until[to];
		}
		queue[to].push_back({at + (gint64)delay_ms * 1000, std::string(data, n)});
		return queued;
	}

	/* Hands every packet due at `now` to send(to, bytes); gives the ms until
	 * the next one is due, at most `most`. */
	template <class Send> int deliver(gint64 now, int most, Send &&send)
	{
		for (int to = 0; to < 2; to++) {
			std::deque<packet> &q = queue[to];
			while (!q.empty() && q.front().due <= now) {
				send(to, q.front().bytes);
				q.pop_front();
			}
			if (!q.empty())
				most = std::min(most, (int)((q.front().due - now) / 1000));
		}
		return std::max(most, 0);
	}

private:
	struct packet {
		gint64 due;
		std::string bytes;
	};
	std::mt19937 rng{20};
	std::uniform_real_distribution<double> chance{0, 100};
	std::deque<packet> queue[2]; // towards end i, in order of their due times
	gint64 busy_until[2] = {0, 0};
};
