/* The tunnel slots: waits, hand-over, ownership, and GLib's log routing. */
#include "socket_helpers.h"
#include "ssc/tunnel_socket.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <obs-module.h>

#include <arpa/inet.h>
#include <string.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Builds an IPv4 loopback address with the port in network order. The whole storage is zeroed
// first, so a memcmp over the first sizeof(sockaddr_in) bytes sees no stray bytes.
struct sockaddr_storage loopback(uint16_t port)
{
	struct sockaddr_storage address;
	memset(&address, 0, sizeof(address));
	struct sockaddr_in *a = (struct sockaddr_in *)&address;
	a->sin_family = AF_INET;
	a->sin_port = htons(port);
	a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return address;
}

// Every test starts from freshly initialised slots, and TearDown closes all of them so a socket
// left in a slot cannot reach the next test.
class TunnelSlots : public ::testing::Test {
protected:
	void SetUp() override { tunnel_init(); }
	void TearDown() override { tunnel_socket_close_all(); }
};

} // namespace

TEST_F(TunnelSlots, WaiterWakesWhenItsSlotIsSet)
{
	GSocket *socket = udp_socket_new(AF_INET, 0, nullptr);
	ASSERT_NE(socket, nullptr);
	/* A wait of ten minutes that must end as soon as the socket arrives. */
	auto waiter = std::async(std::launch::async, [] { return tunnel_socket_wait(1, 600.0); });
	// The waiter must still be blocked after 100 ms. This shows that the later set, and not an
	// early return, is what ends the wait.
	EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
	struct sockaddr_storage peer = loopback(9);
	ASSERT_TRUE(tunnel_socket_set(1, socket, (const struct sockaddr *)&peer, true, "caller"));
	// Thirty seconds is far below the 600-second wait, so readiness here means the set woke the
	// waiter; its result 0 marks an arrived socket.
	ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
	EXPECT_EQ(waiter.get(), 0);
	/* A slot holding a socket answers at once. */
	EXPECT_EQ(tunnel_socket_wait(1, 0.5), 0);
	g_object_unref(socket);
}

TEST_F(TunnelSlots, EmptySlotTimesOut)
{
	// A 50 ms wait on a slot never set returns 1, and the slot stays empty.
	EXPECT_EQ(tunnel_socket_wait(2, 0.05), 1);
	EXPECT_FALSE(tunnel_socket_is_ready(2));
	EXPECT_EQ(tunnel_socket_get(2), nullptr);
}

TEST_F(TunnelSlots, SlotsOutsideOneToSixGiveNothing)
{
	GSocket *socket = udp_socket_new(AF_INET, 0, nullptr);
	// Slots run from 1 to 6, so 0, 7 and -1 are each refused by set, get, is_ready and
	// get_peer_address alike.
	for (int slot : {0, 7, -1}) {
		EXPECT_FALSE(tunnel_socket_set(slot, socket, nullptr, false, nullptr)) << slot;
		EXPECT_EQ(tunnel_socket_get(slot), nullptr) << slot;
		EXPECT_FALSE(tunnel_socket_is_ready(slot)) << slot;
		struct sockaddr_storage out;
		EXPECT_FALSE(tunnel_socket_get_peer_address(slot, &out)) << slot;
	}
	tunnel_socket_close(0);
	g_object_unref(socket);
}

TEST_F(TunnelSlots, ClosingKeepsSocketsTheSlotDoesNotOwn)
{
	// Runs once with an unowned socket and once with an owned one, since ownership alone decides
	// whether close shuts the socket.
	for (bool owned : {false, true}) {
		GSocket *socket = udp_socket_new(AF_INET, 0, nullptr);
		ASSERT_TRUE(tunnel_socket_set(4, socket, nullptr, owned, nullptr));
		EXPECT_TRUE(tunnel_socket_is_ready(4));
		GSocket *got = tunnel_socket_get(4);
		EXPECT_EQ(got, socket);
		// get hands out a reference of its own, which the caller releases.
		g_object_unref(got);
		tunnel_socket_close(4);
		EXPECT_FALSE(tunnel_socket_is_ready(4));
		EXPECT_EQ(g_socket_is_closed(socket), owned) << "owned " << owned;
		g_object_unref(socket);
	}
}

/* A socket its server receives on is closed only once the server gives it
 * back, whichever way its slot is closed meanwhile; the slot is free for the
 * next call at once, and giving the old socket back leaves the new one. */
TEST_F(TunnelSlots, ASocketInUseIsClosedWhenItsServerGivesItBack)
{
	// Each case empties slot 1 in a different way while a server holds its socket; captureless
	// lambdas convert to the plain function pointer.
	const struct {
		const char *name;
		void (*close)(void);
		bool owned;
	} cases[] = {
		{"close", [] { tunnel_socket_close(1); }, true},
		{"the caller calls again",
		 [] { EXPECT_EQ(tunnel_socket_close_if_owner(1, "caller"), 0); }, true},
		{"close all", tunnel_socket_close_all, true},
		{"close, not owned", [] { tunnel_socket_close(1); }, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		GSocket *socket = udp_socket_new(AF_INET, 0, nullptr);
		ASSERT_TRUE(tunnel_socket_set(1, socket, nullptr, c.owned, "caller"));
		// take hands the socket to a server, and ended stays false while the slot still holds that
		// same socket.
		GSocket *served = tunnel_socket_take(1);
		ASSERT_EQ(served, socket);
		EXPECT_FALSE(tunnel_socket_ended(1, served));

		c.close();
		EXPECT_FALSE(tunnel_socket_is_ready(1));
		// Once the slot is emptied, ended reports true for the served socket, yet the socket stays
		// open because the server still has it.
		EXPECT_TRUE(tunnel_socket_ended(1, served));
		EXPECT_FALSE(g_socket_is_closed(socket));

		GSocket *next = udp_socket_new(AF_INET, 0, nullptr);
		// A new socket goes into the slot before the old one is given back, so give_back must tell
		// the two apart and leave the new one installed.
		ASSERT_TRUE(tunnel_socket_set(1, next, nullptr, true, "caller"));
		tunnel_socket_give_back(1, served);
		g_object_unref(served);
		// Only now is the old socket closed, and only when its slot owned it.
		EXPECT_EQ(g_socket_is_closed(socket), c.owned);
		EXPECT_TRUE(tunnel_socket_is_ready(1));
		EXPECT_FALSE(g_socket_is_closed(next));

		/* The next socket, given back while still in its slot, closes it. */
		served = tunnel_socket_take(1);
		// Given back while it is still the slot's socket, give_back empties the slot and closes
		// the owned socket.
		tunnel_socket_give_back(1, served);
		g_object_unref(served);
		EXPECT_FALSE(tunnel_socket_is_ready(1));
		EXPECT_TRUE(g_socket_is_closed(next));
		g_object_unref(next);
		g_object_unref(socket);
	}
}

TEST_F(TunnelSlots, PeerAddressIsKeptWithTheSocket)
{
	GSocket *socket = udp_socket_new(AF_INET, 0, nullptr);
	struct sockaddr_storage peer = loopback(4242);
	ASSERT_TRUE(tunnel_socket_set(2, socket, (const struct sockaddr *)&peer, false, nullptr));
	struct sockaddr_storage out;
	ASSERT_TRUE(tunnel_socket_get_peer_address(2, &out));
	EXPECT_EQ(memcmp(&out, &peer, sizeof(struct sockaddr_in)), 0);
	tunnel_socket_close(2);
	EXPECT_FALSE(tunnel_socket_get_peer_address(2, &out));
	g_object_unref(socket);
}

TEST_F(TunnelSlots, RefusedHandOverChangesNothing)
{
	GSocket *first = udp_socket_new(AF_INET, 0, nullptr);
	GSocket *second = udp_socket_new(AF_INET, 0, nullptr);
	struct sockaddr_storage peer = loopback(1000);
	ASSERT_TRUE(tunnel_socket_set(3, first, (const struct sockaddr *)&peer, true, "first"));

	struct sockaddr_storage bad;
	memset(&bad, 0, sizeof(bad));
	bad.ss_family = AF_UNIX;
	// An AF_UNIX peer address makes set fail. The checks below show that the slot keeps the first
	// socket, its peer and its ownership.
	EXPECT_FALSE(tunnel_socket_set(3, second, (const struct sockaddr *)&bad, false, "second"));

	GSocket *got = tunnel_socket_get(3);
	EXPECT_EQ(got, first);
	g_object_unref(got);
	struct sockaddr_storage out;
	ASSERT_TRUE(tunnel_socket_get_peer_address(3, &out));
	EXPECT_EQ(memcmp(&out, &peer, sizeof(struct sockaddr_in)), 0);
	/* Still owned: closing the slot closes the first socket. */
	tunnel_socket_close(3);
	EXPECT_TRUE(g_socket_is_closed(first));
	EXPECT_FALSE(g_socket_is_closed(second));
	g_object_unref(first);
	g_object_unref(second);
}

TEST_F(TunnelSlots, SetWithoutPeerAddressInstallsAndWakes)
{
	GSocket *socket = udp_socket_new(AF_INET, 0, nullptr);
	auto waiter = std::async(std::launch::async, [] { return tunnel_socket_wait(6, 600.0); });
	// A null peer address is accepted: the socket is still installed and the waiter wakes.
	ASSERT_TRUE(tunnel_socket_set(6, socket, nullptr, false, nullptr));
	ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
	EXPECT_EQ(waiter.get(), 0);
	g_object_unref(socket);
}

namespace {
// Guards log_lines between the handler that appends to it and the test that reads it.
std::mutex log_mutex;
std::vector<std::pair<int, std::string>> log_lines;

void capture_log(int level, const char *format, va_list args, void *)
{
	// 8192 bytes is well above the 4096-character cut checked below, so any shortening seen there
	// happens before this handler runs.
	char text[8192];
	vsnprintf(text, sizeof(text), format, args);
	std::lock_guard<std::mutex> lock(log_mutex);
	log_lines.emplace_back(level, text);
}
} // namespace

TEST_F(TunnelSlots, GlibMessagesGoToTheLogAtInfo)
{
	base_set_log_handler(capture_log, nullptr);
	// Each GLib message, whatever its level, must reach the handler at LOG_INFO with its domain in
	// brackets before the text.
	g_log("libnice-stun", G_LOG_LEVEL_WARNING, "%s", "stun says hello");
	g_log("libnice-pseudotcp", G_LOG_LEVEL_DEBUG, "%s", "tcp says hi");
	std::string long_text(5000, 'x');
	g_log("libnice-stun", G_LOG_LEVEL_MESSAGE, "%s", long_text.c_str());
	base_set_log_handler(nullptr, nullptr);

	std::lock_guard<std::mutex> lock(log_mutex);
	ASSERT_EQ(log_lines.size(), 3u);
	EXPECT_EQ(log_lines[0], std::make_pair((int)LOG_INFO, std::string("[libnice-stun] stun says hello")));
	EXPECT_EQ(log_lines[1], std::make_pair((int)LOG_INFO, std::string("[libnice-pseudotcp] tcp says hi")));
	// The 5000-character message arrives cut to 4096 characters after the prefix.
	EXPECT_EQ(log_lines[2].second, "[libnice-stun] " + std::string(4096, 'x'));
}

TEST(SipReply, PostKeepsACopy)
{
	sip_reply_init();
	// The test checks only that posting twice in a row succeeds.
	EXPECT_EQ(sip_reply_post("v=0"), 0);
	EXPECT_EQ(sip_reply_post("v=1"), 0);
}
