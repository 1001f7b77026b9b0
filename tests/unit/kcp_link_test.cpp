// Two KCP engines over an in-memory link that loses, delays, reorders and
// duplicates datagrams (deterministic pseudo-random, the clock driven by the
// test): what each side sends arrives whole and in order, both ways.
#include "kcp_test_util.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// One direction of the link: datagrams by delivery time, in arrival order
// within one millisecond.
struct lossy_path {
	// Both endpoints share this generator, so the draws of the two directions interleave and the
	// run depends on the order of calls in the test loop.
	prng *rng;
	// Percentages are compared against rng->below(100), and delays form an inclusive range in ms.
	// max_delay must not be below min_delay, or the width computed in carry wraps.
	uint32_t loss_pct, dup_pct, min_delay, max_delay;
	// Keyed by delivery time. Equal keys keep their insertion order, so reordering comes only from
	// differing delays.
	std::multimap<uint32_t, std::string> in_flight;
	uint32_t now = 0;

	void carry(const std::string &d)
	{
		// Duplication is decided once per datagram. Each copy is then lost and delayed on its own,
		// so a duplicate may arrive before its original, or alone.
		int copies = rng->below(100) < dup_pct ? 2 : 1;
		for (int i = 0; i < copies; i++) {
			if (rng->below(100) < loss_pct)
				continue;
			uint32_t delay = min_delay + rng->below(max_delay - min_delay + 1);
			in_flight.emplace(now + delay, d);
		}
	}
	// Hands every datagram due at `t` to `to`.
	void deliver(uint32_t t, KcpControlBlock *to)
	{
		while (!in_flight.empty() && in_flight.begin()->first <= t) {
			const std::string &d = in_flight.begin()->second;
			// Every datagram, whether duplicate, late or reordered, must be accepted with 0. d
			// refers into the map node, so the node is erased only after kcp_input has read it.
			EXPECT_EQ(kcp_input(to, d.data(), (long)d.size()), 0);
			in_flight.erase(in_flight.begin());
		}
	}
};

struct endpoint {
	KcpControlBlock *kcp;
	lossy_path path; // towards the other end
	std::vector<std::string> to_send;
	size_t next = 0;
	std::string received_bytes;
	std::vector<std::string> received;

	endpoint(prng *rng, uint32_t loss, uint32_t dup, uint32_t dmin, uint32_t dmax)
		: path{rng, loss, dup, dmin, dmax}
	{
		// Both ends use the same conv, which kcp_input insists on. The output callback gets this
		// back as user, so an endpoint must stay where it was built.
		kcp = kcp_create(0x5EED, this);
		kcp_set_output(kcp, [](const char *buf, int len, KcpControlBlock *, void *user) {
			EXPECT_LE(len, 1400);
			static_cast<endpoint *>(user)->path.carry(std::string(buf, len));
			return len;
		});
	}
	~endpoint() { kcp_release(kcp); }

	void feed(int limit)
	{
		// Keeps the engine's send queue below limit segments. The remaining messages wait in
		// to_send until the queue drains.
		while (next < to_send.size() && kcp_wait_send(kcp) < limit) {
			const std::string &m = to_send[next++];
			ASSERT_EQ(kcp_send(kcp, m.data(), (int)m.size()), 0);
		}
	}
	void drain()
	{
		// Room for 128 segments of 1376 bytes, far more than any message here (at most 6000
		// bytes), so kcp_recv never refuses one as too large.
		char buf[128 * 1376];
		for (int n; (n = kcp_recv(kcp, buf, sizeof(buf))) >= 0;) {
			// Stream mode does not keep message boundaries, so its bytes are only compared as one
			// joined string.
			if (kcp->stream)
				received_bytes.append(buf, n);
			else
				received.emplace_back(buf, n);
		}
	}
};

std::vector<std::string> messages(prng &rng, int count, uint32_t max_len)
{
	std::vector<std::string> out;
	for (int i = 0; i < count; i++) {
		std::string m(1 + rng.below(max_len), '\0');
		for (auto &c : m)
			c = (char)rng.next();
		out.push_back(m);
	}
	return out;
}

std::string joined(const std::vector<std::string> &parts)
{
	std::string all;
	for (const auto &p : parts)
		all += p;
	return all;
}

TEST(KcpLink, MovesDataWholeAndInOrderBothWays)
{
	struct {
		const char *name;
		uint32_t loss_pct, dup_pct, min_delay, max_delay;
		bool stream;
		bool quick; // the settings of the pseudo-TCP carriage
		uint64_t seed;
	} cases[] = {
		{"clean, defaults", 0, 0, 5, 5, false, false, 1},
		{"10% loss, reordering, defaults", 10, 0, 5, 40, false, false, 2},
		{"10% loss, reordering, duplicates, quick", 10, 5, 5, 40, false, true, 3},
		{"30% loss, quick", 30, 0, 10, 30, false, true, 4},
		{"stream, 10% loss, reordering", 10, 2, 5, 40, true, true, 5},
	};
	for (const auto &c : cases) {
		// Each case has its own fixed seed, so a failing run repeats exactly.
		prng rng{c.seed * 0x9E3779B97F4A7C15ull};
		endpoint a(&rng, c.loss_pct, c.dup_pct, c.min_delay, c.max_delay);
		endpoint b(&rng, c.loss_pct, c.dup_pct, c.min_delay, c.max_delay);
		for (endpoint *e : {&a, &b}) {
			e->kcp->stream = c.stream;
			if (c.quick) {
				kcp_set_nodelay(e->kcp, 2, 10, 2, 1);
				e->kcp->rx_minrto = 10;
				e->kcp->fastresend = 1;
				kcp_set_window(e->kcp, 128, 128);
			}
		}
		a.to_send = messages(rng, 60, 6000);
		b.to_send = messages(rng, 60, 3000);

		uint32_t t = 0xFFFF0000u; // the clock wraps during the run
		const uint32_t start = t;
		auto done = [&] {
			if (c.stream)
				return a.received_bytes.size() == joined(b.to_send).size() &&
				       b.received_bytes.size() == joined(a.to_send).size();
			return a.received.size() == b.to_send.size() && b.received.size() == a.to_send.size();
		};
		// t - start is unsigned, so it counts elapsed ms correctly across the wrap. The cap of
		// 600000 ms ends a run that stalls.
		for (; !done() && t - start < 600000; t++) {
			for (endpoint *e : {&a, &b}) {
				e->path.now = t;
				e->feed(64);
			}
			// Arrivals due at t are input before kcp_update at the same t, so this flush answers
			// them.
			a.path.deliver(t, b.kcp);
			b.path.deliver(t, a.kcp);
			kcp_update(a.kcp, t);
			kcp_update(b.kcp, t);
			a.drain();
			b.drain();
		}
		ASSERT_TRUE(done()) << c.name << ": " << b.received.size() << " and " << a.received.size()
				    << " messages after " << (t - start) << " ms";
		if (c.stream) {
			EXPECT_TRUE(b.received_bytes == joined(a.to_send)) << c.name;
			EXPECT_TRUE(a.received_bytes == joined(b.to_send)) << c.name;
		} else {
			EXPECT_TRUE(b.received == a.to_send) << c.name;
			EXPECT_TRUE(a.received == b.to_send) << c.name;
		}
		// With loss, some segment must have gone out again, which xmit counts.
		if (c.loss_pct) {
			EXPECT_GT(a.kcp->xmit + b.kcp->xmit, 0u) << c.name;
		}
	}
}

} // namespace
