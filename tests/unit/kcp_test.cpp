// The KCP engine's rules, case by case: defaults, input and return codes,
// fragments and streams, the RTT and retransmission rules, windows, the
// check time, wrap-around, and what a lack of memory does.
#include "kcp_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>

// Defined in a C translation unit. Calling it shows the header compiles as C and that C code links
// against the engine.
extern "C" uint32_t kcp_c_header_conv(uint32_t conv);

namespace {

// The command of each decoded segment, in order.
std::vector<uint32_t> cmds(const std::vector<kcp_wire_segment> &segs)
{
	std::vector<uint32_t> out;
	for (const auto &s : segs)
		out.push_back(s.cmd);
	return out;
}

// Sequence numbers of PUSH segments only, in order; acknowledgements and window segments are
// skipped.
std::vector<uint32_t> pushed_sns(const std::vector<kcp_wire_segment> &segs)
{
	std::vector<uint32_t> out;
	for (const auto &s : segs)
		if (s.cmd == KCP_CMD_PUSH)
			out.push_back(s.sn);
	return out;
}

// Leaves cmd, conv and the other header fields at their kcp_wire_segment defaults. frg is how many
// fragments of the message follow this one.
kcp_wire_segment push(uint32_t sn, std::string data, uint32_t frg = 0)
{
	kcp_wire_segment s;
	s.sn = sn;
	s.data = std::move(data);
	s.frg = frg;
	return s;
}

// ts is the time stamp echoed back; the receiver takes its clock minus ts as the round trip.
kcp_wire_segment ack(uint32_t sn, uint32_t ts)
{
	kcp_wire_segment s;
	s.cmd = KCP_CMD_ACK;
	s.sn = sn;
	s.ts = ts;
	return s;
}

TEST(Kcp, CreationValuesAndTheCHeader)
{
	recorded_kcp k(0x01020304);
	const KcpControlBlock *c = k.kcp;
	EXPECT_EQ(c->conv, 0x01020304u);
	EXPECT_EQ(c->mtu, 1400u);
	// mss is the mtu less a 24-byte header: 1400 - 24 = 1376, just as 500 - 24 = 476 below.
	EXPECT_EQ(c->mss, 1376u);
	EXPECT_EQ(c->state, 0u);
	EXPECT_EQ(c->ssthresh, 2u);
	EXPECT_EQ(c->rx_rto, 200u);
	EXPECT_EQ(c->rx_minrto, 100u);
	EXPECT_EQ(c->snd_wnd, 32u);
	EXPECT_EQ(c->rcv_wnd, 128u);
	EXPECT_EQ(c->rmt_wnd, 128u);
	EXPECT_EQ(c->cwnd, 0u);
	EXPECT_EQ(c->interval, 100u);
	EXPECT_EQ(c->ts_flush, 100u);
	EXPECT_EQ(c->dead_link, 20u);
	EXPECT_EQ(c->fastresend, 0);
	EXPECT_EQ(c->fastlimit, 5);
	EXPECT_EQ(c->user, &k);
	EXPECT_EQ(kcp_c_header_conv(77), 77u);
	// The conversation is read little-endian from the first four bytes; the fifth byte plays no
	// part.
	const char le[] = {0x78, 0x56, 0x34, 0x12, 0x51};
	EXPECT_EQ(kcp_get_conv(le), 0x12345678u);
}

TEST(Kcp, SettersBoundTheirValues)
{
	recorded_kcp k;
	KcpControlBlock *c = k.kcp;
	// All cases act on one engine in turn, so each sees what earlier ones left. The all -1 case
	// keeps interval 20, fastresend 2 and nocwnd 1 from the case before: 20 × 1000 + 2 × 10 + 1 =
	// 20021. Interval 1 is raised to 10 and 9000 lowered to 5000. A receive window of 16 rises to
	// 128, and a send window of 0 keeps 8.
	struct {
		std::function<void()> set;
		std::function<uint32_t()> get;
		uint32_t want;
	} cases[] = {
		{[&] { kcp_set_interval(c, 1); }, [&] { return c->interval; }, 10},
		{[&] { kcp_set_interval(c, 9000); }, [&] { return c->interval; }, 5000},
		{[&] { kcp_set_nodelay(c, 1, 20, 2, 1); }, [&] { return c->rx_minrto; }, 30},
		{[&] { kcp_set_nodelay(c, -1, -1, -1, -1); }, [&] { return c->interval * 1000 + c->fastresend * 10 + c->nocwnd; }, 20021},
		{[&] { kcp_set_nodelay(c, 0, 3, -1, 0); }, [&] { return c->rx_minrto * 1000 + c->interval; }, 100010},
		{[&] { kcp_set_window(c, 8, 16); }, [&] { return c->snd_wnd * 1000 + c->rcv_wnd; }, 8128},
		{[&] { kcp_set_window(c, 0, 300); }, [&] { return c->snd_wnd * 1000 + c->rcv_wnd; }, 8300},
		{[&] { EXPECT_EQ(kcp_set_mtu(c, 49), -1); }, [&] { return c->mtu; }, 1400},
		{[&] { EXPECT_EQ(kcp_set_mtu(c, 500), 0); }, [&] { return c->mss; }, 476},
	};
	for (size_t i = 0; i < std::size(cases); i++) {
		cases[i].set();
		EXPECT_EQ(cases[i].get(), cases[i].want) << "case " << i;
	}
}

// Return codes of kcp_input, and what the segments before a fault leave.
TEST(Kcp, InputReturnCodes)
{
	// Each segment is broken in one way: a foreign conv, a length beyond the bytes carried, a
	// length near 4 GiB, commands just outside the accepted set, or una acknowledging sn 0, which
	// was never sent.
	kcp_wire_segment other = push(0, "x");
	other.conv = 9;
	kcp_wire_segment truncated = push(0, "abcde");
	truncated.claimed_len = 6;
	kcp_wire_segment huge = push(0, "abcde");
	huge.claimed_len = 0xFFFFFFFFll;
	kcp_wire_segment bad_low = push(0, "");
	bad_low.cmd = 80;
	kcp_wire_segment bad_high = push(0, "");
	bad_high.cmd = 85;
	kcp_wire_segment una_ahead = push(0, "x");
	una_ahead.una = 1;
	// rc is kcp_input's result, acks the acknowledgements queued, readable what kcp_peek_size
	// reports. Segments before a fault stay processed, and trailing bytes shorter than a header
	// are ignored.
	struct {
		const char *name;
		std::string datagram;
		int rc;
		uint32_t acks;
		int readable;
	} cases[] = {
		{"23 bytes", kcp_encode({push(0, "")}).substr(0, 23), -1, 0, -1},
		{"other conversation", kcp_encode({other}), -1, 0, -1},
		{"payload cut short", kcp_encode({truncated}), -2, 0, -1},
		{"length near 4 GiB", kcp_encode({huge}), -2, 0, -1},
		{"command 80", kcp_encode({bad_low}), -3, 0, -1},
		{"command 85", kcp_encode({bad_high}), -3, 0, -1},
		{"una beyond snd_nxt", kcp_encode({una_ahead}), -4, 0, -1},
		{"one push", kcp_encode({push(0, "abc")}), 0, 1, 3},
		{"push, then a bad command", kcp_encode({push(0, "abc"), bad_high}), -3, 1, 3},
		{"push, then a cut one", kcp_encode({push(0, "abc"), truncated}), -2, 1, 3},
		{"push, then una ahead", kcp_encode({push(0, "abc"), una_ahead}), -4, 1, 3},
		{"push and 23 stray bytes", kcp_encode({push(0, "abc")}) + std::string(23, 'z'), 0, 1, 3},
	};
	for (const auto &c : cases) {
		recorded_kcp k;
		EXPECT_EQ(kcp_input(k.kcp, c.datagram.data(), (long)c.datagram.size()), c.rc) << c.name;
		EXPECT_EQ(k.kcp->ackcount, c.acks) << c.name;
		EXPECT_EQ(kcp_peek_size(k.kcp), c.readable) << c.name;
	}
	recorded_kcp k;
	// A null buffer or a negative size is refused with -1.
	EXPECT_EQ(kcp_input(k.kcp, nullptr, 100), -1);
	EXPECT_EQ(kcp_input(k.kcp, "x", -5), -1);
}

TEST(Kcp, TwoPushesInOneDatagram)
{
	recorded_kcp k;
	ASSERT_EQ(k.input({push(0, "first"), push(1, "second")}), 0);
	EXPECT_EQ(k.kcp->ackcount, 2u);
	EXPECT_EQ(k.recv(), "first");
	EXPECT_EQ(k.recv(), "second");
	EXPECT_EQ(k.recv(), "<none>");
	kcp_update(k.kcp, 0);
	auto out = k.take();
	ASSERT_EQ(out.size(), 2u);
	EXPECT_EQ(out[0].cmd, (uint32_t)KCP_CMD_ACK);
	EXPECT_EQ(out[0].sn, 0u);
	EXPECT_EQ(out[1].sn, 1u);
	// The later acknowledgement carries una 2, the next sn expected after both pushes.
	EXPECT_EQ(out[1].una, 2u);
}

// kcp_send: segments of at most mss bytes, frg counting down to 0.
TEST(Kcp, SendSplitsIntoFragments)
{
	// An empty frg list stands for 127 fragments. 127 × 1376 bytes is the most one send takes, and
	// one byte more is refused with -2. A negative length gives -1, and an empty message still
	// makes one empty segment.
	struct {
		int len;
		int rc;
		std::vector<uint32_t> frg;
		uint32_t last_len;
	} cases[] = {
		{0, 0, {0}, 0},
		{1376, 0, {0}, 1376},
		{1377, 0, {1, 0}, 1},
		{127 * 1376, 0, {}, 1376},
		{127 * 1376 + 1, -2, {}, 0},
		{128 * 1376, -2, {}, 0},
		{-1, -1, {}, 0},
	};
	for (const auto &c : cases) {
		recorded_kcp k;
		// nocwnd and a window of 256 let all 127 fragments leave in the first flush.
		kcp_set_nodelay(k.kcp, 0, 10, 0, 1);
		kcp_set_window(k.kcp, 256, 256);
		std::string msg(c.len > 0 ? c.len : 0, 'm');
		ASSERT_EQ(kcp_send(k.kcp, msg.data(), c.len), c.rc) << c.len;
		if (c.rc != 0) {
			// A refused send leaves nothing queued.
			EXPECT_EQ(kcp_wait_send(k.kcp), 0);
			continue;
		}
		kcp_update(k.kcp, 0);
		auto segs = k.take();
		size_t n = c.frg.empty() ? 127 : c.frg.size();
		ASSERT_EQ(segs.size(), n) << c.len;
		for (size_t i = 0; i < n; i++)
			EXPECT_EQ(segs[i].frg, n - 1 - i) << c.len;
		EXPECT_EQ(segs.back().data.size(), c.last_len) << c.len;
		for (const auto &d : k.datagrams)
			EXPECT_LE(d.size(), 1400u);
	}
}

TEST(Kcp, FragmentsReassembleInAnyOrder)
{
	recorded_kcp k;
	ASSERT_EQ(k.input({push(2, "C", 0)}), 0);
	// sn 2 alone looks like a last fragment, but sn 0 and 1 are missing, so nothing is readable
	// yet.
	EXPECT_EQ(kcp_peek_size(k.kcp), -1);
	ASSERT_EQ(k.input({push(0, "A", 2)}), 0);
	EXPECT_EQ(kcp_peek_size(k.kcp), -1);
	ASSERT_EQ(k.input({push(1, "B", 1)}), 0);
	EXPECT_EQ(k.recv(), "ABC");
}

TEST(Kcp, RecvCodesAndPeeking)
{
	recorded_kcp k;
	char buf[8];
	EXPECT_EQ(kcp_recv(k.kcp, buf, sizeof(buf)), -2);
	EXPECT_EQ(kcp_peek_size(k.kcp), -1);
	ASSERT_EQ(k.input({push(0, "hello")}), 0);
	// A buffer too small gives -3 and leaves the message queued. A negative length peeks, using
	// its absolute value as the size: -4 is too small, while -5 copies without removing.
	EXPECT_EQ(kcp_recv(k.kcp, buf, 4), -3);
	EXPECT_EQ(kcp_peek_size(k.kcp), 5);
	EXPECT_EQ(kcp_recv(k.kcp, buf, -4), -3);
	memset(buf, 0, sizeof(buf));
	EXPECT_EQ(kcp_recv(k.kcp, buf, -5), 5);
	EXPECT_STREQ(buf, "hello");
	EXPECT_EQ(kcp_peek_size(k.kcp), 5);
	EXPECT_EQ(kcp_recv(k.kcp, buf, 5), 5);
	EXPECT_EQ(kcp_recv(k.kcp, buf, 5), -2);
}

TEST(Kcp, StreamModeJoinsSends)
{
	recorded_kcp k;
	k.kcp->stream = 1;
	kcp_set_nodelay(k.kcp, 0, 10, 0, 1);
	ASSERT_EQ(kcp_send(k.kcp, "abc", 3), 0);
	ASSERT_EQ(kcp_send(k.kcp, "def", 3), 0);
	std::string big(2000, 'x');
	ASSERT_EQ(kcp_send(k.kcp, big.data(), (int)big.size()), 0);
	// Each send first fills the last queued segment up to mss: 6 + 1370 = 1376 bytes, then a
	// second segment takes the remaining 630. All stream segments carry frg 0.
	EXPECT_EQ(kcp_wait_send(k.kcp), 2);
	kcp_update(k.kcp, 0);
	auto segs = k.take();
	ASSERT_EQ(segs.size(), 2u);
	EXPECT_EQ(segs[0].data, "abcdef" + big.substr(0, 1370));
	EXPECT_EQ(segs[1].data.size(), 630u);
	EXPECT_EQ(segs[0].frg, 0u);
	EXPECT_EQ(segs[1].frg, 0u);
	// Too much for one call is refused whole, the queued bytes untouched.
	std::string huge(128 * 1376, 'y');
	EXPECT_EQ(kcp_send(k.kcp, huge.data(), (int)huge.size()), -2);
	EXPECT_EQ(kcp_wait_send(k.kcp), 2);
}

// RTT estimate from acknowledgements of ts = now - rtt.
TEST(Kcp, RttAndRtoRules)
{
	// First sample: srtt 100, rttval 100 / 2 = 50, rto 100 + max(interval 100, 4 × 50) = 300.
	// Second sample, rtt 200: rttval (3 × 50 + 100) / 4 = 62, srtt (7 × 100 + 200) / 8 = 112, rto
	// 112 + 248 = 360. The rto is held between rx_minrto (100, or 30 with nodelay 1) and 60000.
	struct {
		const char *name;
		int nodelay;
		int interval;
		uint32_t now;
		std::vector<uint32_t> rtts;
		int32_t srtt, rttval;
		uint32_t rto;
	} cases[] = {
		{"first sample", 0, 100, 1000, {100}, 100, 50, 300},
		{"second sample", 0, 100, 1000, {100, 200}, 112, 62, 360},
		{"interval floor", 0, 100, 1000, {100, 100, 100, 100, 100, 100, 100, 100}, 100, 6, 200},
		{"zero rtt", 0, 100, 1000, {0}, 0, 0, 100},
		{"nodelay bound", 1, 10, 1000, {1, 1}, 1, 0, 30},
		{"upper bound", 0, 100, 100000, {50000}, 50000, 25000, 60000},
		{"clock wrapped", 0, 100, 5, {10}, 10, 5, 110},
		{"hostile timestamps", 0, 100, 0x7FFFFFFF, {0x7FFFFFFF, 0x7FFFFFFF}, 0x7FFFFFFF, 805306367, 60000},
	};
	for (const auto &c : cases) {
		recorded_kcp k;
		kcp_set_nodelay(k.kcp, c.nodelay, c.interval, 0, 0);
		// Sets the engine's clock, so each acknowledgement gives rtt = now - ts, computed modulo
		// 2^32 as the wrapped case shows.
		kcp_update(k.kcp, c.now);
		for (uint32_t rtt : c.rtts)
			ASSERT_EQ(k.input({ack(500, c.now - rtt)}), 0) << c.name;
		EXPECT_EQ(k.kcp->rx_srtt, c.srtt) << c.name;
		EXPECT_EQ(k.kcp->rx_rttval, c.rttval) << c.name;
		EXPECT_EQ(k.kcp->rx_rto, c.rto) << c.name;
	}
	// An acknowledgement from the future leaves the estimate alone.
	recorded_kcp k;
	kcp_update(k.kcp, 1000);
	ASSERT_EQ(k.input({ack(500, 1005)}), 0);
	EXPECT_EQ(k.kcp->rx_srtt, 0);
	EXPECT_EQ(k.kcp->rx_rto, 200u);
}

// The times at which one unacknowledged segment goes out, clocked every ms.
TEST(Kcp, RetransmissionTimesByNodelay)
{
	// Gaps between sends are 230, 400 and 800 ms with nodelay 0 (doubling); 200, 300 and 450 with
	// nodelay 1 (times 1.5); 200, 300, 400 and 500 with nodelay 2 (growing by 100). Sends show
	// only at flushes, so a resend due at 1225 appears at 1230.
	struct {
		int nodelay;
		std::vector<uint32_t> times;
	} cases[] = {
		{0, {1000, 1230, 1630, 2430}},
		{1, {1000, 1200, 1500, 1950}},
		{2, {1000, 1200, 1500, 1900, 2400}},
	};
	for (const auto &c : cases) {
		recorded_kcp k;
		kcp_set_nodelay(k.kcp, c.nodelay, 10, 0, 1);
		ASSERT_EQ(kcp_send(k.kcp, "m", 1), 0);
		std::vector<uint32_t> times;
		for (uint32_t t = 1000; t <= 2500; t++) {
			kcp_update(k.kcp, t);
			if (!pushed_sns(k.take()).empty())
				times.push_back(t);
		}
		EXPECT_EQ(times, c.times) << "nodelay " << c.nodelay;
		// xmit counts the sends after the first, and a time-out leaves cwnd at 1.
		EXPECT_EQ(k.kcp->xmit, c.times.size() - 1) << "nodelay " << c.nodelay;
		EXPECT_EQ(k.kcp->cwnd, 1u);
	}
}

TEST(Kcp, TwentiethTransmissionMarksTheLinkDead)
{
	recorded_kcp k;
	kcp_set_nodelay(k.kcp, 2, 10, 0, 1);
	ASSERT_EQ(kcp_send(k.kcp, "m", 1), 0);
	int sent = 0;
	for (uint32_t t = 0; t < 200000 && sent < 21; t++) {
		kcp_update(k.kcp, t);
		sent += (int)pushed_sns(k.take()).size();
		// dead_link defaults to 20. The state turns to all ones in the update that makes the 20th
		// transmission, and a 21st transmission still follows.
		ASSERT_EQ(k.kcp->state, sent >= 20 ? 0xFFFFFFFFu : 0u) << "after " << sent;
	}
	EXPECT_EQ(sent, 21);
}

// Four segments sn 0..3 in flight; acknowledgements of later ones arrive
// before sn 0's time-out. Does sn 0 go out again at the next flush?
TEST(Kcp, FastRetransmission)
{
	// fastresend is how many acknowledgements of later segments sn 0 must see; several within one
	// datagram count once. By 1200, sn 0 has already gone out twice (its first time-out with
	// nodelay 1). So fastlimit 1 blocks a fast resend, 2 allows it, and 0 sets no limit.
	struct {
		const char *name;
		int fastresend;
		int fastlimit;
		uint32_t acks_at;
		std::vector<std::vector<uint32_t>> acks; // one datagram each
		bool resent;
	} cases[] = {
		{"two duplicates", 2, 5, 1001, {{1}, {2}}, true},
		{"one datagram counts once", 2, 5, 1001, {{1, 2}}, false},
		{"one duplicate enough", 1, 5, 1001, {{1}}, true},
		{"off", 0, 5, 1001, {{1}, {2}, {3}}, false},
		{"sn 0 itself acknowledged", 1, 5, 1001, {{0}}, false},
		{"already sent twice, limit 1", 1, 1, 1200, {{1}}, false},
		{"already sent twice, limit 2", 1, 2, 1200, {{1}}, true},
		{"already sent twice, no limit", 1, 0, 1200, {{1}}, true},
	};
	for (const auto &c : cases) {
		recorded_kcp k;
		kcp_set_nodelay(k.kcp, 1, 10, c.fastresend, 1);
		k.kcp->fastlimit = c.fastlimit;
		for (int i = 0; i < 4; i++)
			ASSERT_EQ(kcp_send(k.kcp, "m", 1), 0);
		for (uint32_t t = 1000; t <= c.acks_at; t++)
			kcp_update(k.kcp, t);
		// Drops the first sends, so only what follows the acknowledgements is checked.
		k.take();
		for (const auto &d : c.acks) {
			std::vector<kcp_wire_segment> segs;
			for (uint32_t sn : d)
				segs.push_back(ack(sn, 1000));
			ASSERT_EQ(k.input(segs), 0) << c.name;
		}
		kcp_update(k.kcp, c.acks_at + 10);
		auto sns = pushed_sns(k.take());
		bool resent = !sns.empty() && sns[0] == 0;
		EXPECT_EQ(resent, c.resent) << c.name;
		if (resent) {
			EXPECT_EQ(k.kcp->ssthresh, 2u) << c.name; // 4 in flight / 2
			// cwnd becomes ssthresh plus fastresend, e.g. 2 + 1 = 3 when fastresend is 1.
			EXPECT_EQ(k.kcp->cwnd, 2u + c.fastresend) << c.name;
		}
	}
}

TEST(Kcp, SendWindowIsTheSmallestOfThree)
{
	// Eight one-byte messages wait. What goes out is bounded by snd_wnd, by the peer's window from
	// the WINS segment and, unless nocwnd is set, by a congestion window that is 0 at the first
	// flush and 1 at the next.
	struct {
		const char *name;
		int snd_wnd;
		uint32_t rmt_wnd;
		int nocwnd;
		int flushes;
		size_t pushed;
	} cases[] = {
		{"congestion window starts at 0", 32, 128, 0, 1, 0},
		{"then 1", 32, 128, 0, 2, 1},
		{"send window", 2, 128, 1, 1, 2},
		{"peer's window", 32, 3, 1, 1, 3},
	};
	for (const auto &c : cases) {
		recorded_kcp k;
		kcp_set_nodelay(k.kcp, 0, 10, 0, c.nocwnd);
		kcp_set_window(k.kcp, c.snd_wnd, 0);
		kcp_wire_segment wins;
		wins.cmd = KCP_CMD_WINS;
		wins.wnd = c.rmt_wnd;
		ASSERT_EQ(k.input({wins}), 0);
		for (int i = 0; i < 8; i++)
			ASSERT_EQ(kcp_send(k.kcp, "m", 1), 0);
		size_t pushed = 0;
		for (int i = 0; i < c.flushes; i++) {
			// Flushes come 10 ms apart, one per interval.
			kcp_update(k.kcp, 1000 + 10 * i);
			pushed += pushed_sns(k.take()).size();
		}
		EXPECT_EQ(pushed, c.pushed) << c.name;
	}
}

TEST(Kcp, ZeroWindowIsProbed)
{
	recorded_kcp k;
	kcp_set_nodelay(k.kcp, 0, 10, 0, 1);
	kcp_wire_segment wins;
	wins.cmd = KCP_CMD_WINS;
	wins.wnd = 0;
	ASSERT_EQ(k.input({wins}), 0);
	ASSERT_EQ(kcp_send(k.kcp, "m", 1), 0);
	std::vector<uint32_t> probes;
	for (uint32_t t = 0; t <= 40000; t++) {
		kcp_update(k.kcp, t);
		for (const auto &s : k.take()) {
			EXPECT_NE(s.cmd, (uint32_t)KCP_CMD_PUSH);
			if (s.cmd == KCP_CMD_WASK)
				probes.push_back(t);
		}
	}
	// The first probe comes 7000 ms after the window closed, and each later wait is 1.5 times the
	// last: 10500, then 15750 ms.
	EXPECT_EQ(probes, (std::vector<uint32_t>{7000, 17500, 33250}));
	// A window again: probing stops and the data goes out.
	wins.wnd = 5;
	ASSERT_EQ(k.input({wins}), 0);
	kcp_update(k.kcp, 40010);
	EXPECT_EQ(cmds(k.take()), (std::vector<uint32_t>{KCP_CMD_PUSH}));
	EXPECT_EQ(k.kcp->probe_wait, 0u);
}

TEST(Kcp, ReceiveWindowAndProbes)
{
	recorded_kcp k;
	kcp_wire_segment ask;
	ask.cmd = KCP_CMD_WASK;
	ASSERT_EQ(k.input({ask}), 0);
	kcp_update(k.kcp, 0);
	auto out = k.take();
	ASSERT_EQ(cmds(out), (std::vector<uint32_t>{KCP_CMD_WINS}));
	// The window offered is rcv_wnd less what waits in the receive queue: 128 while the queue is
	// empty, 0 once it is full, 1 after one read.
	EXPECT_EQ(out[0].wnd, 128u);

	// 128 pushes fill the queue; the window then lies at sn 128..255.
	for (uint32_t sn = 0; sn < 128; sn++)
		ASSERT_EQ(k.input({push(sn, "p")}), 0);
	EXPECT_EQ(k.kcp->ackcount, 128u);
	EXPECT_EQ(k.kcp->nrcv_que, 128u);
	EXPECT_EQ(k.kcp->rcv_nxt, 128u);
	kcp_update(k.kcp, 100);
	out = k.take();
	ASSERT_EQ(out.size(), 128u);
	// All 128 acknowledgements go out, and the last carries window 0 because the queue is full.
	EXPECT_EQ(out.back().wnd, 0u);
	// Beyond the window: neither acknowledged nor stored.
	ASSERT_EQ(k.input({push(256, "p")}), 0);
	// sn 256 is rcv_nxt 128 plus rcv_wnd 128, the first sn outside the window.
	EXPECT_EQ(k.kcp->ackcount, 0u);
	EXPECT_EQ(k.kcp->nrcv_buf, 0u);
	// A push received before is acknowledged again, not stored twice.
	ASSERT_EQ(k.input({push(5, "p")}), 0);
	EXPECT_EQ(k.kcp->ackcount, 1u);
	EXPECT_EQ(k.kcp->nrcv_que, 128u);
	// Reading from the full queue tells the peer the window opened.
	EXPECT_EQ(k.recv(), "p");
	kcp_update(k.kcp, 200);
	out = k.take();
	// The WINS goes out because reading opened a window the peer last saw at 0.
	ASSERT_EQ(cmds(out), (std::vector<uint32_t>{KCP_CMD_ACK, KCP_CMD_WINS}));
	EXPECT_EQ(out[1].wnd, 1u);
}

// Fragments announcing more pieces than the receive window holds could never
// complete a message and would block the queue: they are not taken.
TEST(Kcp, ImpossibleFragmentCountIsRefused)
{
	recorded_kcp k;
	// frg 200 and frg 128 need 201 and 129 segments, more than the 128 the window holds, so
	// neither is stored nor acknowledged. frg 127 needs exactly 128.
	ASSERT_EQ(k.input({push(0, "x", 200)}), 0);
	ASSERT_EQ(k.input({push(1, "x", 128)}), 0);
	EXPECT_EQ(k.kcp->ackcount, 0u);
	EXPECT_EQ(k.kcp->nrcv_buf + k.kcp->nrcv_que, 0u);
	ASSERT_EQ(k.input({push(0, "y", 127)}), 0);
	EXPECT_EQ(k.kcp->ackcount, 1u);
}

// A fragment count that the next segment breaks shows a damaged message: it
// is dropped instead of holding back every later message for ever.
TEST(Kcp, BrokenFragmentCountDropsTheUnfinishedMessage)
{
	// Each case lists the messages kcp_recv yields. For example, frg 2 followed by frg 0 lacks the
	// piece with frg 1, so "a" is dropped and "b", complete in one segment, is delivered; the
	// order of arrival does not change that.
	struct {
		const char *name;
		std::vector<std::vector<kcp_wire_segment>> datagrams;
		std::vector<std::string> messages;
	} cases[] = {
		{"count jumps to 0", {{push(0, "a", 5)}, {push(1, "b")}}, {"b"}},
		{"arrived out of order", {{push(1, "b")}, {push(0, "a", 5)}}, {"b"}},
		{"count skips one", {{push(0, "a", 2), push(1, "b", 0)}, {push(2, "c")}}, {"b", "c"}},
		{"second message breaks", {{push(0, "a"), push(1, "b", 3)}, {push(2, "c", 1), push(3, "d", 0)}},
			{"a", "cd"}},
		{"counts down whole", {{push(0, "a", 2), push(1, "b", 1), push(2, "c", 0)}}, {"abc"}},
	};
	for (const auto &c : cases) {
		recorded_kcp k;
		for (const auto &d : c.datagrams)
			ASSERT_EQ(k.input(d), 0) << c.name;
		std::vector<std::string> got;
		char buf[64];
		int n;
		while ((n = kcp_recv(k.kcp, buf, sizeof(buf))) >= 0)
			got.emplace_back(buf, n);
		EXPECT_EQ(got, c.messages) << c.name;
		// Nothing of a dropped message stays behind in either queue.
		EXPECT_EQ(k.kcp->nrcv_que + k.kcp->nrcv_buf, 0u) << c.name;
	}
}

TEST(Kcp, CheckTimes)
{
	recorded_kcp fresh;
	// Before any update, the answer is 10 ms after the time asked: 5000 gives 5010.
	EXPECT_EQ(kcp_check(fresh.kcp, 5000), 5010u);

	// After an update at 1000, the answer is the next flush (1000 plus the interval) or, if
	// sooner, the resend time 1225. Once that time has come, or the clock lies far from it either
	// way, the answer is 10 ms after the time asked.
	struct {
		const char *name;
		int interval;
		bool in_flight;
		uint32_t check_at;
		uint32_t want;
	} cases[] = {
		{"next flush, interval 10", 10, false, 1000, 1010},
		{"next flush, a little later", 10, false, 1003, 1010},
		{"interval 100", 100, false, 1050, 1100},
		{"flush due", 100, false, 1100, 1110},
		{"flush long overdue", 100, false, 1000 + 20000, 21010},
		{"clock went back far", 100, false, uint32_t(1000 - 20000), uint32_t(1000 - 20000 + 10)},
		{"resend is sooner", 5000, true, 1100, 1225},
		{"resend due", 5000, true, 1225, 1235},
	};
	for (const auto &c : cases) {
		recorded_kcp k;
		kcp_set_interval(k.kcp, c.interval);
		// Without the congestion window the segment leaves at the first update, so it is in flight
		// when kcp_check is asked.
		k.kcp->nocwnd = 1;
		if (c.in_flight) {
			ASSERT_EQ(kcp_send(k.kcp, "m", 1), 0);
		}
		kcp_update(k.kcp, 1000);
		EXPECT_EQ(kcp_check(k.kcp, c.check_at), c.want) << c.name;
	}
}

// Two engines wired back to back, their sequence numbers and clocks
// starting just below the wrap.
TEST(Kcp, SequenceAndClockWrapAround)
{
	struct {
		uint32_t sn;
		uint32_t clock;
	} cases[] = {{0xFFFFFFF0u, 0xFFFFF000u}, {0x7FFFFFF0u, 0x7FFFF000u}, {0, 0xFFFFFF00u}};
	for (const auto &c : cases) {
		recorded_kcp a, b;
		for (auto *k : {a.kcp, b.kcp})
			kcp_set_nodelay(k, 1, 10, 2, 1);
		// a's oldest unacknowledged and next sn and b's expected sn must agree, or b would find
		// a's pushes outside its window.
		a.kcp->snd_una = a.kcp->snd_nxt = c.sn;
		b.kcp->rcv_nxt = c.sn;
		int sent = 0;
		std::vector<std::string> got;
		// Compares with != rather than <, so the 20000 ms bound still holds after t wraps.
		for (uint32_t t = c.clock; got.size() < 64 && t != c.clock + 20000; t++) {
			if (sent < 64 && kcp_wait_send(a.kcp) < 16) {
				std::string m = "message " + std::to_string(sent++);
				ASSERT_EQ(kcp_send(a.kcp, m.data(), (int)m.size()), 0);
			}
			kcp_update(a.kcp, t);
			kcp_update(b.kcp, t);
			for (auto &d : a.datagrams)
				ASSERT_EQ(kcp_input(b.kcp, d.data(), (long)d.size()), 0);
			a.datagrams.clear();
			for (auto &d : b.datagrams)
				ASSERT_EQ(kcp_input(a.kcp, d.data(), (long)d.size()), 0);
			b.datagrams.clear();
			while (kcp_peek_size(b.kcp) >= 0)
				got.push_back(b.recv());
		}
		ASSERT_EQ(got.size(), 64u) << std::hex << c.sn;
		for (int i = 0; i < 64; i++)
			EXPECT_EQ(got[i], "message " + std::to_string(i));
		// Nothing is lost here, so nothing is sent twice, and rcv_nxt wraps modulo 2^32.
		EXPECT_EQ(a.kcp->xmit, 0u);
		EXPECT_EQ(b.kcp->rcv_nxt, c.sn + 64);
	}
}

TEST(Kcp, LogLinesFollowTheMask)
{
	kcp_wire_segment ask, wins;
	ask.cmd = KCP_CMD_WASK;
	wins.cmd = KCP_CMD_WINS;
	wins.wnd = 5;
	// Sizes in the lines are 24 header bytes per segment plus payload: 25 for the one-byte push,
	// 24 for the acknowledgement, 48 for the probe and window pair. rtt 10 is the clock 17 less ts
	// 7, and rto 110 is 10 + max(interval 100, 4 × 5).
	struct {
		int mask;
		std::vector<std::string> lines;
	} cases[] = {
		{0, {}},
		{-1,
		 {"[RI] 25 bytes", "input psh: sn=0 ts=7", "[RI] 24 bytes", "input ack: sn=9 rtt=10 rto=110",
		  "[RI] 48 bytes", "input probe", "input wins: 5", "recv sn=0", "[RO] 48 bytes"}},
		{KCP_LOG_IN_DATA | KCP_LOG_RECV, {"input psh: sn=0 ts=7", "recv sn=0"}},
	};
	for (const auto &c : cases) {
		recorded_kcp k;
		k.kcp->logmask = c.mask;
		kcp_update(k.kcp, 0);
		// Set after the update, so the acknowledgement read next sees a clock of 17.
		k.kcp->current = 17;
		ASSERT_EQ(k.input({[] { auto p = push(0, "x"); p.ts = 7; return p; }()}), 0);
		ASSERT_EQ(k.input({ack(9, 7)}), 0);
		ASSERT_EQ(k.input({ask, wins}), 0);
		EXPECT_EQ(k.recv(), "x");
		kcp_update(k.kcp, 100);
		EXPECT_EQ(k.logs, c.lines) << c.mask;
	}
}

// Allocations fail from the n-th on while a case runs.
int allocations_left = -1;

// -1 allows any number of allocations, a positive count allows that many more, and 0 fails every
// one from then on.
void *failing_malloc(size_t size)
{
	if (allocations_left == 0)
		return nullptr;
	if (allocations_left > 0)
		allocations_left--;
	return malloc(size);
}

// Installs failing_malloc for one scope. The destructor restores the engine's own allocator with
// two nulls and lifts the limit, so later code allocates normally.
struct failing_memory {
	explicit failing_memory(int allowed)
	{
		allocations_left = allowed;
		kcp_set_allocator(failing_malloc, free);
	}
	~failing_memory()
	{
		kcp_set_allocator(nullptr, nullptr);
		allocations_left = -1;
	}
};

TEST(Kcp, LackOfMemoryEndsNothing)
{
	// Creation fails with none or one allocation allowed, so it needs more than one.
	for (int allowed : {0, 1}) {
		failing_memory fail(allowed);
		EXPECT_EQ(kcp_create(0, nullptr), nullptr) << allowed;
	}

	recorded_kcp k;
	{
		// A message of three segments: the third allocation fails.
		std::string msg(3000, 'm');
		// 3000 bytes need 1376 + 1376 + 248 bytes, three segments. With two allocations allowed
		// the third fails, the send returns -2 and nothing stays queued.
		failing_memory fail(2);
		EXPECT_EQ(kcp_send(k.kcp, msg.data(), (int)msg.size()), -2);
		EXPECT_EQ(kcp_wait_send(k.kcp), 0);
	}
	{
		failing_memory fail(0);
		// Changing the mtu allocates; when that fails, mtu and mss keep their values.
		EXPECT_EQ(kcp_set_mtu(k.kcp, 600), -2);
		EXPECT_EQ(k.kcp->mtu, 1400u);
		EXPECT_EQ(k.kcp->mss, 1376u);
	}
	{
		// No memory for the segment: neither stored nor acknowledged, so
		// the peer sends it again.
		failing_memory fail(0);
		// kcp_input still returns 0: losing one segment to memory is not a fault of the datagram.
		ASSERT_EQ(k.input({push(0, "a")}), 0);
		EXPECT_EQ(k.kcp->ackcount, 0u);
		EXPECT_EQ(kcp_peek_size(k.kcp), -1);
	}
	{
		// The segment is stored, the acknowledgement list cannot grow: the
		// acknowledgement is dropped.
		failing_memory fail(1);
		ASSERT_EQ(k.input({push(0, "a")}), 0);
		EXPECT_EQ(k.kcp->ackcount, 0u);
		EXPECT_EQ(k.recv(), "a");
	}
	// The repeated segment is acknowledged once memory is back.
	ASSERT_EQ(k.input({push(0, "a")}), 0);
	EXPECT_EQ(k.kcp->ackcount, 1u);
	// The repeat was acknowledged but not stored again, so nothing more is readable.
	EXPECT_EQ(k.recv(), "<none>");
}

// Lowering the mtu with longer segments still queued: they go out whole.
TEST(Kcp, SmallerMtuWithSegmentsQueued)
{
	recorded_kcp k;
	kcp_set_nodelay(k.kcp, 0, 10, 0, 1);
	std::string msg(1376 * 3, 'q');
	ASSERT_EQ(kcp_send(k.kcp, msg.data(), (int)msg.size()), 0);
	// mtu 50 gives an mss of 26, which applies only to sends made after it.
	ASSERT_EQ(kcp_set_mtu(k.kcp, 50), 0);
	ASSERT_EQ(kcp_send(k.kcp, "abcdefghijklmnopqrstuvwxyz0123", 30), 0);
	kcp_update(k.kcp, 0);
	auto segs = k.take();
	// The three queued segments of 1376 bytes, plus the 30 bytes split as 26 + 4.
	ASSERT_EQ(segs.size(), 5u);
	EXPECT_EQ(segs[0].data.size(), 1376u);
	EXPECT_EQ(segs[3].data, "abcdefghijklmnopqrstuvwxyz");
	EXPECT_EQ(segs[4].data, "0123");
}

} // namespace
