// A paced KCP sender over an in-memory bottleneck (a rate, a queue of at
// most 100 ms at that rate, 15 ms each way, random loss from a fixed seed,
// the clock driven by the test), to a receiver with the players' settings.
// Both senders use those settings too; the paced one is handled as the
// pseudo-TCP socket handles it (the time of arrival before input, a flush
// after it, no more queued than kcp_send_room allows).
#include "kcp_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

namespace {

// One direction: a drop-tail queue drained at `rate` bytes a millisecond
// (none: no limit), then `delay` ms on the wire.
struct bottleneck {
	prng *rng;
	double rate;
	uint32_t delay;
	uint32_t loss_per_mille;
	uint32_t now = 0;
	double busy_until = 0;
	std::deque<std::pair<double, std::string>> wire; // by arrival time
	uint64_t bytes = 0, overflows = 0;
	double worst_wait = 0;

	void carry(const char *buf, int len)
	{
		bytes += (uint64_t)len;
		if (rng->next() % 1000 < loss_per_mille)
			return;
		double at = now;
		if (rate > 0) {
			double start = std::max(busy_until, (double)now);
			if (start - now > 100) {
				overflows++;
				return;
			}
			worst_wait = std::max(worst_wait, start - now);
			busy_until = start + len / rate;
			at = busy_until;
		}
		wire.emplace_back(at + delay, std::string(buf, (size_t)len));
	}
	template <typename Fn> void deliver(uint32_t t, Fn &&take)
	{
		while (!wire.empty() && wire.front().first <= t) {
			std::string d = std::move(wire.front().second);
			wire.pop_front();
			take(d);
		}
	}
};

KcpControlBlock *players_kcp(bottleneck *out)
{
	KcpControlBlock *kcp = kcp_create(7, out);
	kcp_set_output(kcp, [](const char *buf, int len, KcpControlBlock *, void *user) {
		static_cast<bottleneck *>(user)->carry(buf, len);
		return len;
	});
	kcp_set_mtu(kcp, 1400);
	kcp_set_nodelay(kcp, 2, 10, 2, 1);
	kcp->rx_minrto = 10;
	kcp->fastresend = 1;
	kcp_set_window(kcp, 128, 128);
	return kcp;
}

struct Outcome {
	double delivered_rate = 0; // payload bytes a ms that arrived in order
	double sent_per_delivered = 0;
	double worst_queue_ms = 0;
	uint64_t overflows = 0;
	double worst_message_ms = 0; // from kcp_send to kcp_recv
	bool whole = true;
};

// A sender of 1284-byte messages (a pseudo-TCP segment each), either as
// fast as the room allows or `offered` bytes a millisecond, for `ms`.
Outcome run(bool paced, double rate, uint32_t loss_per_mille, double offered, uint32_t ms, uint64_t seed)
{
	prng rng{seed * 0x9E3779B97F4A7C15ull};
	bottleneck forth{&rng, rate, 15, loss_per_mille};
	bottleneck back{&rng, rate, 15, loss_per_mille};
	KcpControlBlock *sender = players_kcp(&forth);
	KcpControlBlock *receiver = players_kcp(&back);
	EXPECT_EQ(kcp_set_pacing(sender, paced), 0);

	const int size = 1284;
	std::deque<uint32_t> sent_at; // by message number
	uint32_t sent = 0, received = 0;
	double credit = 0;
	uint64_t payload = 0;
	Outcome r;
	char buf[2048];
	const uint32_t start = 0xFFFFF000u; // the clock wraps during the run
	for (uint32_t i = 0; i < ms; i++) {
		uint32_t t = start + i;
		forth.now = back.now = i; // the link's own clock does not wrap
		credit += offered > 0 ? offered : 1e9;
		credit = std::min(credit, 1e7);
		while (credit >= size && kcp_send_room(sender) > 0) {
			std::string m(size, (char)sent);
			memcpy(m.data(), &sent, sizeof sent);
			EXPECT_EQ(kcp_send(sender, m.data(), size), 0);
			sent_at.push_back(i);
			sent++;
			credit -= size;
		}
		back.deliver(i, [&](const std::string &d) {
			if (paced)
				sender->current = t;
			EXPECT_EQ(kcp_input(sender, d.data(), (long)d.size()), 0);
			if (paced)
				kcp_flush(sender);
		});
		forth.deliver(i, [&](const std::string &d) {
			EXPECT_EQ(kcp_input(receiver, d.data(), (long)d.size()), 0);
		});
		kcp_update(sender, t);
		kcp_update(receiver, t);
		for (int n; (n = kcp_recv(receiver, buf, sizeof buf)) >= 0;) {
			uint32_t number = 0;
			memcpy(&number, buf, sizeof number);
			if (n != size || number != received || buf[size - 1] != (char)received)
				r.whole = false;
			r.worst_message_ms = std::max(r.worst_message_ms, (double)(i - sent_at.front()));
			sent_at.pop_front();
			received++;
			payload += (uint64_t)n;
		}
	}
	r.delivered_rate = (double)payload / ms;
	r.sent_per_delivered = payload ? (double)forth.bytes / (double)payload : 0;
	r.worst_queue_ms = forth.worst_wait;
	r.overflows = forth.overflows;
	kcp_release(sender);
	kcp_release(receiver);
	return r;
}

// A sender with more to send than the path carries: paced, it fills the
// path without sending much twice and with a short queue at the
// bottleneck; the players' settings alone, in the same conditions, send a
// good part twice and fill the queue.
TEST(KcpPacing, FillsABottleneckWithoutSendingTwiceOrFillingItsQueue)
{
	struct {
		const char *name;
		double rate; // bytes a ms
		uint32_t loss_per_mille;
		double least_share; // of the rate, delivered in order when paced
	} cases[] = {
		{"5 Mbit/s, no loss", 625, 0, 0.9},
		{"10 Mbit/s, 1 % loss", 1250, 10, 0.9},
		{"20 Mbit/s, 1 % loss", 2500, 10, 0.8},
		{"20 Mbit/s, 2 % loss", 2500, 20, 0.75},
	};
	for (const auto &c : cases) {
		Outcome paced = run(true, c.rate, c.loss_per_mille, 0, 8000, 11);
		Outcome plain = run(false, c.rate, c.loss_per_mille, 0, 8000, 11);
		EXPECT_TRUE(paced.whole) << c.name;
		EXPECT_TRUE(plain.whole) << c.name;
		EXPECT_GE(paced.delivered_rate, c.least_share * c.rate) << c.name;
		EXPECT_LT(paced.sent_per_delivered, 1.1) << c.name;
		EXPECT_LT(paced.worst_queue_ms, 80) << c.name;
		EXPECT_EQ(paced.overflows, 0u) << c.name;
		// What pacing is for: the same sender without it.
		EXPECT_GT(plain.sent_per_delivered, paced.sent_per_delivered + 0.1) << c.name;
		EXPECT_GT(plain.worst_queue_ms, 85) << c.name;
	}
}

// A sender with less to send than the path carries (a video stream) is
// not held back by its pacing: what it sends arrives about a one-way delay
// later.
TEST(KcpPacing, ASenderBelowThePathsRateIsNotHeldBack)
{
	for (double share : {0.3, 0.7}) {
		Outcome r = run(true, 2500, 0, share * 2500, 6000, 12);
		EXPECT_TRUE(r.whole) << share;
		EXPECT_GE(r.delivered_rate, share * 2500 * 0.95) << share;
		EXPECT_LT(r.worst_message_ms, 80) << share;
	}
}

// A peer's acknowledgement whose time stamp lies far in the past gives a
// round trip of days. The paced sender's timer then waits no longer than
// its longest (a minute), and never wraps round into sending its segments
// again at every flush.
TEST(KcpPacing, AStrangeTimeStampNeitherFloodsNorStallsTheSender)
{
	for (uint32_t ago : {0x7FFFFFF0u, 0x60000000u, 0x30000000u, 0x15555560u}) {
		SCOPED_TRACE(ago);
		prng rng{1};
		bottleneck out{&rng, 0, 0, 0};
		KcpControlBlock *kcp = players_kcp(&out);
		ASSERT_EQ(kcp_set_pacing(kcp, 1), 0);
		uint32_t t = 1000;
		kcp_update(kcp, t);
		char m[100] = {};
		for (int i = 0; i < 2; i++)
			ASSERT_EQ(kcp_send(kcp, m, sizeof m), 0);
		kcp_update(kcp, t += 10);
		ASSERT_EQ(out.wire.size(), 1u); // both segments, once
		kcp_wire_segment ack;
		ack.conv = 7;
		ack.cmd = KCP_CMD_ACK;
		ack.sn = 1;
		ack.ts = t - ago;
		std::string d = kcp_encode({ack});
		kcp->current = t;
		ASSERT_EQ(kcp_input(kcp, d.data(), (long)d.size()), 0);
		for (int i = 0; i < 300; i++)
			kcp_update(kcp, t += 10);
		EXPECT_LE(out.wire.size(), 2u) << "datagrams in the next 3 s";
		for (int i = 0; i < 6000; i++)
			kcp_update(kcp, t += 10);
		EXPECT_GE(out.wire.size(), 3u) << "segment 0 was sent again within a minute";
		kcp_release(kcp);
	}
}

TEST(KcpPacing, RoomIsTheWindowLessWhatIsHeldAndPacingComesAndGoes)
{
	bottleneck out{nullptr, 0, 0, 0};
	KcpControlBlock *kcp = players_kcp(&out);
	EXPECT_EQ(kcp_send_room(kcp), 128);
	char m[100] = {};
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(kcp_send(kcp, m, sizeof m), 0);
	EXPECT_EQ(kcp_send_room(kcp), 125);
	// Paced, before any rate is known, a first window of 32 segments.
	ASSERT_EQ(kcp_set_pacing(kcp, 1), 0);
	ASSERT_NE(kcp->pacer, nullptr);
	ASSERT_EQ(kcp_set_pacing(kcp, 1), 0);
	EXPECT_EQ(kcp_send_room(kcp), 29);
	ASSERT_EQ(kcp_set_pacing(kcp, 0), 0);
	EXPECT_EQ(kcp->pacer, nullptr);
	EXPECT_EQ(kcp_send_room(kcp), 125);
	ASSERT_EQ(kcp_set_pacing(kcp, 1), 0);
	kcp_release(kcp); // with its pacer
}

} // namespace
