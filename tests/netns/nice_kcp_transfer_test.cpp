/* Two reliable agents move data both ways at once over a link that loses
 * 10 % of the datagrams and delays each by 20 ms (a relay, inside a network
 * namespace of this test; needs root): 1 MiB each way inside KCP, and
 * 64 KiB with plain pseudo-TCP, which at this loss needs from half a minute
 * to several minutes for a whole MiB and now and then more than four for
 * 256 KiB (its retransmission time-out starts at a second and doubles, up
 * to a minute). The bytes arrive whole and in order. */
#include "nice_reliable_pair.h"

#include <pseudotcp.h>

#include <gtest/gtest.h>

#include <string>

extern "C" PseudoTcpSocket *nice_agent_peek_pseudotcp(NiceAgent *agent, guint stream_id, guint component_id);

namespace {

/* Different bytes each way, none repeating within the stream's windows. */
std::string pattern(unsigned seed, size_t size)
{
	std::string data(size, 0);
	guint32 x = seed;
	for (char &c : data) {
		x = x * 1664525u + 1013904223u;
		c = (char)(x >> 24);
	}
	return data;
}

/* Plain pseudo-TCP, pseudo-TCP inside KCP, and the same with end 0 paced
 * ("kcp-pacing") while end 1 keeps the players' settings. */
enum Mode { kPlain, kKcp, kKcpPaced };

class NiceKcpTransfer : public ::testing::TestWithParam<Mode> {
protected:
	static void SetUpTestSuite() { ASSERT_EQ(nice_pair_namespace(), 0) << "needs root"; }
	NiceReliablePair pair;
	void TearDown() override { nice_pair_free(&pair); }
};

TEST_P(NiceKcpTransfer, BothWaysArriveWholeAndInOrder)
{
	const bool kcp = GetParam() != kPlain;
	const size_t kSize = kcp ? 1 << 20 : 64 << 10;
	pair.end[0].kcp_pacing = GetParam() == kKcpPaced;
	ASSERT_EQ(nice_pair_connect(&pair, kcp, 20, 10, 60000), 0);
	for (int i = 0; i < 2; ++i) {
		gboolean pacing = TRUE;
		g_object_get(pair.end[i].agent, "kcp-pacing", &pacing, NULL);
		EXPECT_EQ(pacing, pair.end[i].kcp_pacing) << "end " << i;
	}

	/* The agent tuned its sockets for the mode. */
	for (NiceReliableEnd &end : pair.end) {
		PseudoTcpSocket *sock = nice_agent_peek_pseudotcp(end.agent, end.stream, 1);
		ASSERT_NE(sock, nullptr);
		guint ack_delay = 0, rcv_buf = 0, snd_buf = 0;
		gboolean no_delay = FALSE;
		g_object_get(sock, "ack-delay", &ack_delay, "rcv-buf", &rcv_buf, "snd-buf", &snd_buf,
			"no-delay", &no_delay, NULL);
		EXPECT_EQ(ack_delay, kcp ? 1000u : 20u);
		EXPECT_EQ(rcv_buf, 655360u);
		EXPECT_EQ(snd_buf, 655360u);
		EXPECT_TRUE(no_delay);
	}

	const std::string out[2] = {pattern(1, kSize), pattern(2, kSize)};
	std::string in[2];
	size_t sent[2] = {0, 0};
	bool in_order[2] = {true, true};
	for (int i = 0; i < 2; ++i)
		pair.end[i].on_data = [&, i](const char *buf, size_t len) {
			const std::string &expected = out[1 - i];
			if (in_order[i] && (in[i].size() + len > expected.size() ||
				expected.compare(in[i].size(), len, buf, len) != 0)) {
				in_order[i] = false;
				size_t at = 0;
				while (at < len && expected[in[i].size() + at] == buf[at])
					++at;
				size_t found = expected.find(std::string(buf + at, len - at > 64 ? 64 : len - at));
				ADD_FAILURE() << "end " << i << " differs in the " << len
					<< " bytes from offset " << in[i].size() << " at +" << at << ", found at " << (long)found;
			}
			in[i].append(buf, len);
		};
	bool done = nice_pair_run_until(&pair, [&] {
		for (int i = 0; i < 2; ++i)
			nice_pair_push(&pair, i, out[i].data(), out[i].size(), &sent[i]);
		return in[0].size() >= kSize && in[1].size() >= kSize;
	}, 280000);
	EXPECT_TRUE(done) << "received " << in[0].size() << " and " << in[1].size();
	for (int i = 0; i < 2; ++i) {
		EXPECT_TRUE(in_order[i]) << "end " << i;
		EXPECT_EQ(in[i].size(), kSize) << "end " << i;
		EXPECT_TRUE(in[i] == out[1 - i]) << "end " << i;
	}
}

INSTANTIATE_TEST_SUITE_P(Modes, NiceKcpTransfer, ::testing::Values(kPlain, kKcp, kKcpPaced),
	[](const auto &info) {
		return info.param == kPlain ? "plain" : info.param == kKcp ? "kcp" : "kcp_paced";
	});

} // namespace
