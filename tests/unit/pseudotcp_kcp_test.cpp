/* libnice's pseudo-TCP socket with its segments inside KCP: what goes on the
 * wire, how received KCP datagrams are drained into the parser, and the
 * failures. Two sockets talk through in-memory queues on a clock the test
 * sets; the hostile peer is a KCP engine of our own. */
#include <pseudotcp.h>

#include "kcp.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr int kHeader = 24; // both KCP's and pseudo-TCP's

struct End {
	PseudoTcpSocket *sock = nullptr;
	std::vector<std::string> sent; // datagrams written by the socket
	std::string received;
};

PseudoTcpWriteResult write_packet(PseudoTcpSocket *, const gchar *buf, guint32 len, gpointer data)
{
	static_cast<End *>(data)->sent.emplace_back(buf, len);
	return WR_SUCCESS;
}

void readable(PseudoTcpSocket *sock, gpointer data)
{
	char buf[4096];
	int n;
	while ((n = pseudo_tcp_socket_recv(sock, buf, sizeof buf)) > 0)
		static_cast<End *>(data)->received.append(buf, n);
}

void opened(PseudoTcpSocket *, gpointer) {}
void writable(PseudoTcpSocket *, gpointer) {}
void closed(PseudoTcpSocket *, guint32, gpointer) {}

uint32_t le32(const std::string &d, size_t at)
{
	const auto *p = reinterpret_cast<const unsigned char *>(d.data() + at);
	return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

struct KcpSegmentView {
	int cmd, frg;
	std::string payload;
};

/* The segments of one KCP datagram. */
std::vector<KcpSegmentView> kcp_segments(const std::string &d)
{
	std::vector<KcpSegmentView> result;
	for (size_t at = 0; at + kHeader <= d.size();) {
		uint32_t len = le32(d, at + 20);
		EXPECT_LE(at + kHeader + len, d.size());
		result.push_back({(unsigned char)d[at + 4], (unsigned char)d[at + 5], d.substr(at + kHeader, len)});
		at += kHeader + len;
	}
	return result;
}

PseudoTcpState state_of(PseudoTcpSocket *sock)
{
	guint state = 0;
	g_object_get(sock, "state", &state, NULL);
	return (PseudoTcpState)state;
}

class PseudoTcpKcp : public ::testing::TestWithParam<bool> {
protected:
	End left, right;
	guint32 now = 1000;
	int mode = -1; // set by a test that runs both modes: 1 for KCP

	bool kcp_mode() const { return mode < 0 ? GetParam() : mode == 1; }

	void SetUp() override
	{
		left.sock = make(&left, kcp_mode());
		right.sock = make(&right, kcp_mode());
	}

	void TearDown() override
	{
		g_object_unref(left.sock);
		g_object_unref(right.sock);
	}

	PseudoTcpSocket *make(End *end, bool kcp)
	{
		PseudoTcpCallbacks cbs = {end, opened, readable, writable, closed, write_packet};
		PseudoTcpSocket *sock = pseudo_tcp_socket_new(0, &cbs);
		if (kcp)
			EXPECT_TRUE(pseudo_tcp_socket_enable_kcp(sock));
		pseudo_tcp_socket_set_time(sock, now);
		pseudo_tcp_socket_notify_mtu(sock, 1400);
		return sock;
	}

	/* Delivers the first `most` datagrams; the rest wait for later. */
	static void deliver(End &from, End &to, size_t most = SIZE_MAX)
	{
		std::vector<std::string> datagrams;
		datagrams.swap(from.sent);
		if (datagrams.size() > most) {
			from.sent.assign(datagrams.begin() + most, datagrams.end());
			datagrams.resize(most);
		}
		for (const std::string &d : datagrams)
			pseudo_tcp_socket_notify_packet(to.sock, d.data(), d.size());
	}

	/* Moves datagrams both ways (left's at most `left_most` a tick) and ticks
	 * both clocks by 10 ms. */
	void pump(int ticks, size_t left_most = SIZE_MAX)
	{
		for (int i = 0; i < ticks; ++i) {
			deliver(left, right, left_most);
			deliver(right, left);
			now += 10;
			for (End *end : {&left, &right}) {
				pseudo_tcp_socket_set_time(end->sock, now);
				pseudo_tcp_socket_notify_clock(end->sock);
			}
		}
	}

	void connect()
	{
		ASSERT_TRUE(pseudo_tcp_socket_connect(left.sock));
		pump(20);
		ASSERT_EQ(state_of(left.sock), PSEUDO_TCP_ESTABLISHED);
		ASSERT_EQ(state_of(right.sock), PSEUDO_TCP_ESTABLISHED);
		pump(5);
		left.sent.clear();
		right.sent.clear();
	}

	/* A fresh pair of sockets, connected: one case of a table each. */
	void reconnect()
	{
		TearDown();
		left = End();
		right = End();
		SetUp();
		connect();
	}
};

TEST_P(PseudoTcpKcp, FirstDatagramIsAKcpSegmentOrAPlainSegment)
{
	ASSERT_TRUE(pseudo_tcp_socket_connect(left.sock));
	ASSERT_EQ(left.sent.size(), 1u); // the SYN leaves at once in both modes
	const std::string &d = left.sent[0];
	EXPECT_EQ(le32(d, 0), 0u); // conversation 0
	std::string segment = d;
	if (GetParam()) {
		auto segments = kcp_segments(d);
		ASSERT_EQ(segments.size(), 1u);
		EXPECT_EQ(segments[0].cmd, KCP_CMD_PUSH);
		EXPECT_EQ(segments[0].frg, 0);
		segment = segments[0].payload;
	}
	ASSERT_GE(segment.size(), (size_t)kHeader);
	EXPECT_EQ(le32(segment, 0), 0u);
	EXPECT_EQ(le32(segment, 4), 0u); // sequence number 0
	EXPECT_EQ(segment[13], 2);       // control segment (connect)
}

TEST_P(PseudoTcpKcp, MovesDataBothWaysWithFullSegmentsThatFitOneKcpSegment)
{
	connect();
	std::string a(20000, 0), b(20000, 0);
	for (size_t i = 0; i < a.size(); ++i) {
		a[i] = (char)(i * 7);
		b[i] = (char)(i * 13 + 1);
	}
	ASSERT_EQ(pseudo_tcp_socket_send(left.sock, a.data(), a.size()), (int)a.size());
	ASSERT_EQ(pseudo_tcp_socket_send(right.sock, b.data(), b.size()), (int)b.size());
	for (int i = 0; i < 200 && (right.received.size() < a.size() || left.received.size() < b.size()); ++i) {
		if (GetParam())
			for (const std::string &d : left.sent)
				for (const KcpSegmentView &s : kcp_segments(d)) {
					EXPECT_EQ(s.frg, 0);
					EXPECT_LE(s.payload.size(), 24u + 1260u);
				}
		pump(1);
	}
	EXPECT_EQ(right.received, a);
	EXPECT_EQ(left.received, b);
}

TEST_P(PseudoTcpKcp, RefusesDatagramsShorterThanAHeaderOrLongerThanAPacket)
{
	std::string short_one(10, '\0'), long_one(65533, '\0');
	EXPECT_FALSE(pseudo_tcp_socket_notify_packet(right.sock, short_one.data(), short_one.size()));
	EXPECT_EQ(pseudo_tcp_socket_get_error(right.sock), EINVAL);
	EXPECT_FALSE(pseudo_tcp_socket_notify_packet(right.sock, long_one.data(), long_one.size()));
	EXPECT_EQ(pseudo_tcp_socket_get_error(right.sock), EMSGSIZE);
	EXPECT_EQ(state_of(right.sock), PSEUDO_TCP_LISTEN);
	EXPECT_TRUE(right.sent.empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, PseudoTcpKcp, ::testing::Values(false, true),
	[](const auto &info) { return info.param ? "kcp" : "plain"; });

class PseudoTcpKcpOnly : public PseudoTcpKcp {};

TEST_P(PseudoTcpKcpOnly, ThreeSegmentsInOneDatagramAreParsedInOrderInOneCall)
{
	connect();
	for (const char *part : {"abc", "def", "ghi"})
		ASSERT_EQ(pseudo_tcp_socket_send(left.sock, part, 3), 3);
	ASSERT_TRUE(left.sent.empty()); // established: they wait for the flush
	now += 10;
	pseudo_tcp_socket_set_time(left.sock, now);
	pseudo_tcp_socket_notify_clock(left.sock);
	ASSERT_EQ(left.sent.size(), 1u);
	ASSERT_EQ(kcp_segments(left.sent[0]).size(), 3u);
	EXPECT_TRUE(pseudo_tcp_socket_notify_packet(right.sock, left.sent[0].data(), left.sent[0].size()));
	EXPECT_EQ(right.received, "abcdefghi");
}

TEST_P(PseudoTcpKcpOnly, AnAcknowledgementAloneParsesNothing)
{
	std::string ack(kHeader, '\0');
	ack[4] = KCP_CMD_ACK;
	ack[6] = (char)128; // window
	EXPECT_TRUE(pseudo_tcp_socket_notify_packet(right.sock, ack.data(), ack.size()));
	EXPECT_EQ(state_of(right.sock), PSEUDO_TCP_LISTEN);
}

/* A peer's KCP forms messages that are no segment: longer than any packet
 * (more than the drain buffer) or shorter than a header. Each is taken out
 * and dropped, and the segment queued behind them is still parsed. */
TEST_P(PseudoTcpKcpOnly, MessagesThatAreNoSegmentAreDroppedAndDoNotHoldBackOthers)
{
	ASSERT_TRUE(pseudo_tcp_socket_connect(left.sock));
	ASSERT_EQ(left.sent.size(), 1u);
	std::string syn = kcp_segments(left.sent[0]).at(0).payload;

	std::vector<std::string> wire;
	KcpControlBlock *peer = kcp_create(0, &wire);
	ASSERT_NE(peer, nullptr);
	kcp_set_output(peer, [](const char *buf, int len, KcpControlBlock *, void *user) {
		static_cast<std::vector<std::string> *>(user)->emplace_back(buf, len);
		return 0;
	});
	kcp_set_nodelay(peer, 1, 10, 2, 1);
	kcp_set_window(peer, 128, 128);
	for (size_t size : {70000u, 65533u, 10u}) {
		std::string junk(size, 'x');
		ASSERT_EQ(kcp_send(peer, junk.data(), junk.size()), 0) << size;
	}
	ASSERT_EQ(kcp_send(peer, syn.data(), syn.size()), 0);
	kcp_update(peer, now);
	ASSERT_GT(wire.size(), 50u);
	for (const std::string &d : wire)
		pseudo_tcp_socket_notify_packet(right.sock, d.data(), d.size());
	EXPECT_EQ(state_of(right.sock), PSEUDO_TCP_SYN_RECEIVED);
	kcp_release(peer);
}

/* One KCP header damaged on the way (no checksum guards it), the other
 * datagrams intact: the stream still arrives whole and in order. A damaged
 * una used to drop a segment the peer never got, and a damaged fragment
 * count to hold every later message back; either stalled the stream. */
TEST_P(PseudoTcpKcpOnly, ADamagedKcpHeaderNeitherStallsNorCorruptsTheStream)
{
	struct {
		const char *name;
		bool from_left; // whose datagram is damaged
		size_t offset;  // byte of its first KCP header
		char value;
	} cases[] = {
		{"una far ahead", false, 19, 0x40},
		{"fragment count", true, 5, 5},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_NO_FATAL_FAILURE(reconnect());
		ASSERT_EQ(pseudo_tcp_socket_send(left.sock, "hello", 5), 5);
		ASSERT_EQ(pseudo_tcp_socket_send(right.sock, "x", 1), 1);
		now += 10;
		for (End *end : {&left, &right}) {
			pseudo_tcp_socket_set_time(end->sock, now);
			pseudo_tcp_socket_notify_clock(end->sock);
		}
		ASSERT_EQ(left.sent.size(), 1u);
		ASSERT_EQ(right.sent.size(), 1u);
		if (c.from_left) {
			left.sent[0][c.offset] = c.value;
		} else {
			// Left's data is lost, and right's datagram claims to have
			// received far more than left ever sent.
			left.sent.clear();
			right.sent[0][c.offset] = c.value;
		}
		ASSERT_EQ(pseudo_tcp_socket_send(left.sock, " world", 6), 6);
		pump(500);
		EXPECT_EQ(right.received, "hello world");
		EXPECT_EQ(left.received, "x");
	}
}

/* A writer faster than the path: what the socket has taken and not yet
 * delivered stays within KCP's window and a small unsent part, so that the
 * backlog waits with the writer (who may drop from it) and not in KCP's
 * queue, which nothing bounds. The stream still arrives whole and in order,
 * the writer resuming as KCP's acknowledgements make room. */
TEST_P(PseudoTcpKcpOnly, AFastWriterWaitsAtABoundAndTheStreamArrivesWhole)
{
	for (End *end : {&left, &right}) // the agent's buffers
		g_object_set(end->sock, "snd-buf", 655360, "rcv-buf", 655360, NULL);
	connect();
	std::string data(1 << 20, 0);
	for (size_t i = 0; i < data.size(); ++i)
		data[i] = (char)(i * 31 + (i >> 12));
	/* KCP's window of full segments and 64 KiB unsent, with some slack for
	 * segments pseudo-TCP sizes below its mss. */
	const size_t bound = 128 * (1260 + 64) + 64 * 1024;
	size_t accepted = 0, most_ahead = 0;
	for (int i = 0; i < 20000 && right.received.size() < data.size(); ++i) {
		while (accepted < data.size()) {
			int n = pseudo_tcp_socket_send(left.sock, data.data() + accepted,
				(guint32)std::min<size_t>(16384, data.size() - accepted));
			if (n <= 0)
				break;
			accepted += n;
		}
		most_ahead = std::max(most_ahead, accepted - right.received.size());
		pump(1, 4); // a path slower than the writer: 4 datagrams a tick
	}
	EXPECT_LE(most_ahead, bound);
	EXPECT_EQ(right.received.size(), data.size());
	EXPECT_TRUE(right.received == data);
}

/* The RTP packets a host sends are shorter than a segment. Each segment
 * takes one of KCP's 128 window slots whatever its size: a paced socket
 * hands KCP whole segments that fill a KCP segment (the rest waits for the
 * tick), while the players' settings send a segment of at most 1260 bytes
 * a write. Both streams arrive whole. */
TEST_P(PseudoTcpKcpOnly, APacedSocketPacksSmallWritesIntoWholeKcpSegments)
{
	const std::string packet(1031, 'r');
	for (bool paced : {false, true}) {
		SCOPED_TRACE(paced ? "paced" : "players' settings");
		TearDown();
		left = End();
		right = End();
		SetUp();
		if (paced)
			ASSERT_TRUE(pseudo_tcp_socket_set_kcp_pacing(left.sock, TRUE));
		connect();
		std::string sent;
		size_t data_segments = 0, largest = 0, full = 0;
		for (int tick = 0; tick < 200 && right.received.size() < 100 * packet.size(); ++tick) {
			for (int i = 0; i < 5 && sent.size() < 100 * packet.size(); ++i) {
				std::string p = packet;
				p[0] = (char)(sent.size() / packet.size());
				if (pseudo_tcp_socket_send(left.sock, p.data(), (guint32)p.size()) != (int)p.size())
					break;
				sent += p;
			}
			for (const std::string &d : left.sent)
				for (const KcpSegmentView &seg : kcp_segments(d))
					if (seg.cmd == KCP_CMD_PUSH && seg.payload.size() > (size_t)kHeader) {
						data_segments++;
						largest = std::max(largest, seg.payload.size() - kHeader);
						full += seg.payload.size() == 1376;
					}
			pump(1);
		}
		EXPECT_TRUE(right.received == sent) << right.received.size() << " of " << sent.size();
		if (paced) {
			EXPECT_EQ(largest, 1352u);
			EXPECT_GE(full * 10, data_segments * 7) << full << " of " << data_segments;
		} else {
			EXPECT_LE(largest, 1260u);
		}
	}
}

TEST_P(PseudoTcpKcpOnly, IsNotTurnedOnOnceConnecting)
{
	End other;
	PseudoTcpSocket *sock = make(&other, false);
	ASSERT_TRUE(pseudo_tcp_socket_connect(sock));
	EXPECT_FALSE(pseudo_tcp_socket_enable_kcp(sock));
	EXPECT_EQ(pseudo_tcp_socket_get_error(sock), EINVAL);
	EXPECT_EQ(state_of(sock), PSEUDO_TCP_SYN_SENT);
	g_object_unref(sock);
}

INSTANTIATE_TEST_SUITE_P(Kcp, PseudoTcpKcpOnly, ::testing::Values(true),
	[](const auto &) { return "kcp"; });

uint32_t be32(const std::string &d, size_t at)
{
	const auto *p = reinterpret_cast<const unsigned char *>(d.data() + at);
	return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

std::string with_ack(std::string segment, uint32_t ack)
{
	for (int i = 0; i < 4; ++i)
		segment[8 + i] = (char)(ack >> (24 - 8 * i));
	return segment;
}

class PseudoTcpPlainOnly : public PseudoTcpKcp {};

/* The side that closes last sends its FIN again on every clock tick in
 * LAST-ACK. Acknowledgements of that FIN, sound or one number too far, must
 * neither abort the process (retransmitting a segment behind the oldest
 * unacknowledged number, or consuming bytes never sent) nor keep the socket
 * from closing. */
TEST_P(PseudoTcpPlainOnly, AcksOfAFinSentAgainInLastAckCloseTheSocket)
{
	struct {
		const char *name;
		int duplicates; // acks of the FIN's own number first
		uint32_t past; // the ack: the FIN's number plus this
	} cases[] = {
		{"ack of the FIN after three duplicate acks", 3, 1},
		{"ack one number past the FIN", 0, 2},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_NO_FATAL_FAILURE(reconnect());
		pseudo_tcp_socket_close(left.sock, FALSE);
		pump(20);
		ASSERT_EQ(state_of(right.sock), PSEUDO_TCP_CLOSE_WAIT);
		pseudo_tcp_socket_close(right.sock, FALSE);
		for (int i = 0; i < 2; ++i) {
			now += 10;
			pseudo_tcp_socket_set_time(right.sock, now);
			pseudo_tcp_socket_notify_clock(right.sock);
		}
		ASSERT_EQ(state_of(right.sock), PSEUDO_TCP_LAST_ACK);
		std::vector<std::string> fins;
		for (const std::string &d : right.sent)
			if (d.size() >= (size_t)kHeader && (d[13] & 1))
				fins.push_back(d);
		right.sent.clear();
		ASSERT_GE(fins.size(), 2u);
		const uint32_t fin = be32(fins[0], 4);
		for (const std::string &d : fins)
			EXPECT_EQ(be32(d, 4), fin); // the same FIN, sent again

		left.sent.clear();
		pseudo_tcp_socket_notify_packet(left.sock, fins[0].data(), fins[0].size());
		ASSERT_FALSE(left.sent.empty());
		const std::string ack = left.sent.back();
		left.sent.clear();
		ASSERT_EQ(be32(ack, 8), fin + 1);

		for (int i = 0; i < c.duplicates; ++i) {
			std::string dup = with_ack(ack, fin);
			pseudo_tcp_socket_notify_packet(right.sock, dup.data(), dup.size());
		}
		std::string crafted = with_ack(ack, fin + c.past);
		pseudo_tcp_socket_notify_packet(right.sock, crafted.data(), crafted.size());
		pump(50);
		EXPECT_EQ(state_of(right.sock), PSEUDO_TCP_CLOSED);
	}
}

INSTANTIATE_TEST_SUITE_P(Plain, PseudoTcpPlainOnly, ::testing::Values(false),
	[](const auto &) { return "plain"; });

/* What the side that closes last sends in a minute of LAST-ACK while its
 * peer has gone silent, clocked as the agent clocks it: each tick at the
 * time the socket asks for. */
struct SilentLastAck {
	size_t datagrams = 0;
	size_t most_segments = 0; // KCP segments in one datagram (kcp mode)
	size_t ticks = 0;
};

class PseudoTcpSilentPeer : public PseudoTcpKcp {
protected:
	SilentLastAck close_against_silence()
	{
		SilentLastAck r;
		EXPECT_NO_FATAL_FAILURE(reconnect());
		pseudo_tcp_socket_close(left.sock, FALSE);
		pump(20);
		EXPECT_EQ(state_of(right.sock), PSEUDO_TCP_CLOSE_WAIT);
		right.sent.clear();
		pseudo_tcp_socket_close(right.sock, FALSE);
		EXPECT_EQ(state_of(right.sock), PSEUDO_TCP_LAST_ACK);
		/* Bounded by ticks as well as by the clock: a socket that asks for
		 * a tick at once every time stops the loop at the cap. */
		const guint32 end = now + 60000;
		while (now < end && r.ticks < 100000) {
			guint64 timeout = 0;
			if (!pseudo_tcp_socket_get_next_clock(right.sock, &timeout))
				break;
			now = timeout > now ? (guint32)timeout : now;
			pseudo_tcp_socket_set_time(right.sock, now);
			pseudo_tcp_socket_notify_clock(right.sock);
			++r.ticks;
		}
		r.datagrams = right.sent.size();
		if (kcp_mode())
			for (const std::string &d : right.sent)
				r.most_segments = std::max(r.most_segments, kcp_segments(d).size());
		right.sent.clear();
		left.sent.clear();
		return r;
	}
};

/* Inside KCP the socket sends no more than a plain one does, and what it
 * sends does not grow: the FIN it sends again each tick is the one KCP
 * already carries, so KCP holds one copy, not one per tick. */
TEST_P(PseudoTcpSilentPeer, LastAckSendsNoMoreInsideKcpThanPlain)
{
	SilentLastAck result[2];
	for (int kcp : {0, 1}) {
		SCOPED_TRACE(kcp ? "kcp" : "plain");
		mode = kcp;
		result[kcp] = close_against_silence();
		EXPECT_EQ(state_of(right.sock), PSEUDO_TCP_LAST_ACK);
		EXPECT_GT(result[kcp].datagrams, 0u); // it does keep asking
	}
	RecordProperty("plain_datagrams", (int)result[0].datagrams);
	RecordProperty("kcp_datagrams", (int)result[1].datagrams);
	EXPECT_LE(result[1].datagrams, result[0].datagrams) << "in " << result[1].ticks << " ticks";
	EXPECT_LE(result[1].most_segments, 2u); // the FIN, and an ack at most
}

INSTANTIATE_TEST_SUITE_P(Both, PseudoTcpSilentPeer, ::testing::Values(true),
	[](const auto &) { return "plain_and_kcp"; });

void *no_memory(size_t) { return nullptr; }

/* Without its KCP block the socket is closed; it never goes on in plain
 * mode, which its peer would not understand. */
TEST(PseudoTcpKcpMemory, ASocketWithoutItsKcpBlockIsClosed)
{
	End end;
	PseudoTcpCallbacks cbs = {&end, opened, readable, writable, closed, write_packet};
	PseudoTcpSocket *sock = pseudo_tcp_socket_new(0, &cbs);
	kcp_set_allocator(no_memory, free);
	bool enabled = pseudo_tcp_socket_enable_kcp(sock);
	kcp_set_allocator(nullptr, nullptr);
	EXPECT_FALSE(enabled);
	EXPECT_EQ(pseudo_tcp_socket_get_error(sock), ENOMEM);
	EXPECT_TRUE(pseudo_tcp_socket_is_closed(sock));
	EXPECT_FALSE(pseudo_tcp_socket_connect(sock));
	EXPECT_TRUE(end.sent.empty());
	g_object_unref(sock);
}

} // namespace
