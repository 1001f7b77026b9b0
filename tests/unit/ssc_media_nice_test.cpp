/* The ICE media object's pure parts: what counts as the player's proof, the
 * tunnel slot a UDP path goes to, the session descriptions shown in the log,
 * and the object's own property and capabilities. Calls themselves are
 * tested across network namespaces (netns/ice_call_test.cpp). */
#include "ssc/sdp_redact.h"
#include "ssc/ssc_media_nice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(SscMediaNice, TestPacket)
{
	struct {
		std::vector<uint8_t> bytes;
		bool proof;
	} cases[] = {
		{{0x80, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
		{{0x00, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true}, /* only byte 2 counts */
		{{0x80, 0x7F, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, true},
		{{0x80, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false}, /* 13 bytes */
		{{0x80, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},       /* 11 bytes */
		{{0x80, 0x7E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ssc_nice_is_test_packet(c.bytes.data(), c.bytes.size()), c.proof)
			<< c.bytes.size() << " bytes";
	EXPECT_FALSE(ssc_nice_is_test_packet(nullptr, 12));
}

TEST(SscMediaNice, UdpSlot)
{
	struct {
		const char *stream;
		guint32 mediaid;
		int slot;
	} cases[] = {
		{"video", 0, 2}, {"video", 1, 2},	{"audio", 0, 3}, {"application", 0, 1},
		{"application", 1, 6}, {nullptr, 0, 1}, {nullptr, 1, 6}, {"Video", 0, 1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ssc_nice_udp_slot(c.stream, c.mediaid), c.slot)
			<< (c.stream ? c.stream : "(none)") << " " << c.mediaid;
}

TEST(SdpRedact, SecretsLeaveNoTrace)
{
	struct {
		const char *in;
		const char *out;
	} cases[] = {
		{"v=0\r\na=ice-pwd:secret\r\na=ice-ufrag:u\r\n",
		 "v=0\r\na=ice-pwd:***\r\na=ice-ufrag:u\r\n"},
		{"a=relay 10.0.0.1 3478 user pw\n", "a=relay 10.0.0.1 3478 user ***\n"},
		/* as the SIP stack prints a parsed attribute */
		{"a=relay:10.0.0.1 3478 user pw\r\n", "a=relay:10.0.0.1 3478 user ***\r\n"},
		{"a=relay 10.0.0.1 3478 user pw extra", "a=relay 10.0.0.1 3478 user ***"},
		/* no password field: nothing to hide */
		{"a=relay 10.0.0.1 3478 user\n", "a=relay 10.0.0.1 3478 user\n"},
		{"a=candidate:1 1 UDP 1 10.0.0.1 9 typ host", "a=candidate:1 1 UDP 1 10.0.0.1 9 typ host"},
		{"", ""},
	};
	for (const auto &c : cases) {
		char *shown = sdp_redact(c.in);
		EXPECT_STREQ(shown, c.out);
		g_free(shown);
	}
	EXPECT_EQ(sdp_redact(nullptr), nullptr);
}

TEST(SscMediaNice, PropertyCapabilitiesAndState)
{
	GObject *media = (GObject *)g_object_new(SSC_MEDIA_NICE_TYPE, nullptr);
	ASSERT_TRUE(SSC_IS_MEDIA(media));
	EXPECT_STREQ(G_OBJECT_TYPE_NAME(media), "SscMediaNiceType");
	g_object_set(media, "stun-server", "10.1.2.3", "mediaid", 1u, nullptr);
	char *stun = nullptr;
	guint mediaid = 0;
	g_object_get(media, "stun-server", &stun, "mediaid", &mediaid, nullptr);
	EXPECT_STREQ(stun, "10.1.2.3");
	EXPECT_EQ(mediaid, 1u);
	g_free(stun);
	char *caps = nullptr;
	EXPECT_EQ(ssc_media_static_capabilities(SSC_MEDIA(media), &caps), 0);
	EXPECT_STREQ(caps, "v=0\r\n");
	g_free(caps);
	EXPECT_EQ(ssc_media_state(SSC_MEDIA(media)), (guint)sm_init);
	/* An SDP on a media that never ran starts nothing. */
	g_object_set(media, "remotesdp", "v=0\r\na=relay 10.0.0.1 3478 u p\r\n", nullptr);
	EXPECT_EQ(ssc_media_state(SSC_MEDIA(media)), (guint)sm_init);
	/* Deactivating twice warns and goes on. */
	EXPECT_EQ(ssc_media_deactivate(SSC_MEDIA(media)), 0);
	EXPECT_EQ(ssc_media_state(SSC_MEDIA(media)), (guint)sm_disabled);
	EXPECT_EQ(ssc_media_deactivate(SSC_MEDIA(media)), 0);
	EXPECT_EQ(ssc_media_state(SSC_MEDIA(media)), (guint)sm_disabled);
	g_object_unref(media);
}

} // namespace
