/* The ENet server instances, driven by the stock-ENet peer in its own
 * process (and by our own ENet over IPv6). Serving needs the client
 * sessions, pairing needs the paired-clients table: tests that need them
 * skip while those are not built. */
#include "enet_peer_process.h"
#include "../unit/deaf_launcher.h"
#include "../unit/test_wait.h"
#include "our_enet_client.h"

#include "client_session.h"
#include "enet_server.h"
#include "paired_hosts.h"
#include "socket_helpers.h"
#include "ssc/tunnel_socket.h"

#include <enet/enet.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <obs-module.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *const player_uuid = "0123456789abcdef-enet-test";

std::mutex log_mutex;
std::vector<std::string> log_lines;

void capture_log(int level, const char *format, va_list args, void *)
{
	char text[4096];
	vsnprintf(text, sizeof(text), format, args);
	std::lock_guard<std::mutex> lock(log_mutex);
	log_lines.push_back(text);
}

bool logged(const std::string &needle)
{
	std::lock_guard<std::mutex> lock(log_mutex);
	for (const std::string &line : log_lines)
		if (line.find(needle) != std::string::npos)
			return true;
	return false;
}

bool sessions_built()
{
	struct client_session *session = session_alloc("probe", 0);
	if (!session)
		return false;
	session_free(session);
	return true;
}

bool pairing_built()
{
	struct paired_host entry;
	memset(&entry, 0, sizeof(entry));
	strcpy(entry.uuid, player_uuid);
	strcpy(entry.name, "enet test");
	entry.duration = -1;
	entry.membership = 2;
	paired_host_add(&entry, false);
	return paired_host_find(player_uuid, nullptr) > 0;
}

/* The process's standard error, kept in a file while this lives: the ENet
 * library reports a failed receive there ("Error receiving incoming
 * packets"), not in the module's log. Handed on to the real one at the end. */
class stderr_file {
public:
	stderr_file()
	{
		char path[] = "/tmp/tolva-enet-stderr-XXXXXX";
		fd_ = mkstemp(path);
		unlink(path);
		fflush(stderr);
		saved_ = dup(2);
		dup2(fd_, 2);
	}
	~stderr_file()
	{
		std::string kept = text();
		dup2(saved_, 2);
		close(saved_);
		close(fd_);
		fputs(kept.c_str(), stderr);
	}
	std::string text()
	{
		fflush(stderr);
		std::string out;
		char buffer[4096];
		ssize_t n;
		for (off_t at = 0; (n = pread(fd_, buffer, sizeof(buffer), at)) > 0; at += n)
			out.append(buffer, (size_t)n);
		return out;
	}

private:
	int fd_ = -1;
	int saved_ = -1;
};

/* A call's socket in its slot, as the SIP client hands it over: owned by the
 * slot, the caller's identity with it. */
GSocket *call_socket(int slot, uint16_t *port)
{
	GSocket *socket = udp_socket_new(AF_INET, 0, port);
	if (socket && !tunnel_socket_set(slot, socket, nullptr, true, "caller@test"))
		g_clear_object(&socket);
	return socket;
}

/* The descriptors this process holds open. */
size_t descriptor_count()
{
	std::error_code ec;
	size_t n = 0;
	for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
	     it != std::filesystem::directory_iterator(); it.increment(ec))
		n++;
	return n;
}

#define NEEDS_SESSIONS() ASSERT_TRUE(sessions_built()) << "no client session is free"
#define NEEDS_PAIRING()                                                          \
	ASSERT_TRUE(sessions_built()) << "no client session is free";            \
	ASSERT_TRUE(pairing_built()) << "the paired-clients table took no entry"

/* True when a socket without address reuse cannot take UDP 47990. */
bool port_47990_taken()
{
	int probe = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in address;
	memset(&address, 0, sizeof(address));
	address.sin_family = AF_INET;
	address.sin_port = htons(ENET_SERVER_PORT);
	bool taken = bind(probe, (struct sockaddr *)&address, sizeof(address)) != 0;
	close(probe);
	return taken;
}

class EnetServer : public ::testing::Test {
protected:
	void SetUp() override
	{
		{
			std::lock_guard<std::mutex> lock(log_mutex);
			log_lines.clear();
		}
		base_set_log_handler(capture_log, nullptr);
		tunnel_init();
	}

	void TearDown() override
	{
		for (int i = 0; i < ENET_SERVER_COUNT; i++)
			enet_server_instance_stop(i);
		tunnel_socket_close_all();
		base_set_log_handler(nullptr, nullptr);
	}

	void start_local()
	{
		ASSERT_FALSE(port_47990_taken()) << "UDP 47990 is in use by another program";
		ASSERT_EQ(enet_server_instance_start(0), 0);
	}

	std::string serverinfo() { return std::string("/serverinfo?uniqueid=") + player_uuid; }
};

} // namespace

TEST_F(EnetServer, LocalInstanceHoldsItsPortUntilStopped)
{
	for (int round = 0; round < 5; round++) {
		start_local();
		EXPECT_TRUE(port_47990_taken());
		EXPECT_EQ(enet_server_instance_start(0), -1) << "already running";
		ASSERT_EQ(enet_server_instance_start(1), 0);
		ASSERT_EQ(enet_server_instance_start(2), 0);
		/* Stopped right after the start: every thread is joined. */
		for (int i = 0; i < ENET_SERVER_COUNT; i++)
			enet_server_instance_stop(i);
		EXPECT_FALSE(port_47990_taken());
	}
}

TEST_F(EnetServer, EveryConnectTypeIsAcceptedAndLeavesWithItsData)
{
	NEEDS_SESSIONS();
	start_local();
	EnetPeerProcess peer("127.0.0.1", ENET_SERVER_PORT);
	const uint32_t types[] = {0, 1, 2, 3, 4, 5, 77};
	for (int i = 0; i < 7; i++)
		ASSERT_EQ(peer.ask("connect " + std::to_string(i) + " " + std::to_string(types[i])),
			  "connected " + std::to_string(i));
	for (uint32_t type : types)
		EXPECT_TRUE(eventually([&] {
			return logged(", type " + std::to_string(type) + ", player_id 0");
		})) << type;
	/* Leaving with data 1, 3 or 4 keeps the session. */
	EXPECT_EQ(peer.ask("disconnect 4 4"), "disconnected 4");
	EXPECT_TRUE(eventually([] { return logged("Sip streaming fail to establish"); }));
	EXPECT_EQ(peer.ask("disconnect 1 1"), "disconnected 1");
	EXPECT_EQ(peer.ask("disconnect 3 3"), "disconnected 3");
	EXPECT_EQ(peer.ask("disconnect 6 77"), "disconnected 6");
	EXPECT_EQ(peer.ask("recv 0 500"), "timeout 0");
}

TEST_F(EnetServer, HttpMessagesUpTo8192BytesAreHandled)
{
	NEEDS_SESSIONS();
	start_local();
	EnetPeerProcess peer("127.0.0.1", ENET_SERVER_PORT);
	ASSERT_EQ(peer.ask("connect 0 3"), "connected 0");
	EXPECT_EQ(peer.ask("sendfill 0 0 8192"), "sent 0");
	EXPECT_EQ(peer.ask("recv 0 1000"), "timeout 0") << "no reply, still connected";
	EXPECT_EQ(peer.ask("sendfill 0 0 8193"), "sent 0");
	EXPECT_EQ(peer.ask("recv 0 5000"), "disconnected 0 0");
	EXPECT_TRUE(logged("packet too large"));
}

// A session that ends while the player's /cancel is still at work (its
// launcher leaves the quit message unread): the answer reaches the stock
// ENet peer that asked before that peer is disconnected, whether a request
// too large or the instance's stop ends the session.
TEST_F(EnetServer, AnOwedCancelAnswerArrivesBeforeTheDisconnect)
{
	NEEDS_PAIRING();
	const struct {
		const char *what;
		bool stop;
		bool reads; // the peer acknowledges what it gets
	} cases[] = {{"a request too large", false, true},
		     {"the instance stops", true, true},
		     {"the instance stops, the peer never reads", true, false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		deaf_launcher launcher;
		ASSERT_TRUE(launcher.start_ready("unread")) << launcher.said();
		start_local();
		EnetPeerProcess peer("127.0.0.1", ENET_SERVER_PORT);
		ASSERT_EQ(peer.ask("connect 0 3"), "connected 0");
		ASSERT_EQ(peer.ask(std::string("send 0 0 /cancel?uniqueid=") + player_uuid), "sent 0");
		std::chrono::steady_clock::time_point waited;
		ASSERT_TRUE(eventually([&] { return launcher.message_waited(&waited); }))
			<< launcher.said();

		// A peer that never reads acknowledges nothing, as one gone
		// without a word: only ENet's time-out of it ends the wait.
		if (!c.reads)
			peer.kill_now();
		std::atomic<bool> stopped{false};
		std::thread stopper;
		if (c.stop)
			stopper = std::thread([&] {
				enet_server_instance_stop(0);
				stopped = true;
			});
		else
			ASSERT_EQ(peer.ask("sendfill 0 0 8193"), "sent 0");
		if (c.reads) {
			std::string answer = peer.ask("recv 0 30000");
			EXPECT_EQ(answer.rfind("recv 0 0 ", 0), 0u) << answer;
			EXPECT_NE(answer.find("<Root status_code='200' status_message='ok'></Root>"),
				  std::string::npos)
				<< answer;
			EXPECT_EQ(peer.ask("recv 0 30000"), "disconnected 0 0");
		} else {
			EXPECT_TRUE(eventually([&] { return stopped.load(); }, 60)) << "the stop hangs";
		}
		if (stopper.joinable())
			stopper.join();
		enet_server_instance_stop(0);
		EXPECT_TRUE(eventually([&] { return launcher.ended.load(); }));
	}
	EXPECT_TRUE(logged("packet too large"));
}

TEST_F(EnetServer, RtspOrControlBeforePairingClosesTheSession)
{
	NEEDS_SESSIONS();
	start_local();
	const struct {
		int type;
		int channel;
	} cases[] = {{1, 0}, {2, 0}, {5, 0}, {5, 1}, {0, 0}, {77, 1}};
	for (const auto &c : cases) {
		EnetPeerProcess peer("127.0.0.1", ENET_SERVER_PORT);
		ASSERT_EQ(peer.ask("connect 0 " + std::to_string(c.type)), "connected 0");
		EXPECT_EQ(peer.ask("send 0 " + std::to_string(c.channel) + " OPTIONS"), "sent 0");
		EXPECT_EQ(peer.ask("recv 0 5000"), "disconnected 0 0")
			<< "type " << c.type << " channel " << c.channel;
	}
	EXPECT_TRUE(logged("not a valid clientd"));
}

TEST_F(EnetServer, MessagesFollowTheTypeOfTheirOwnPeer)
{
	NEEDS_SESSIONS();
	start_local();
	EnetPeerProcess peer("127.0.0.1", ENET_SERVER_PORT);
	/* The control peer connects last; the HTTP peer's request is still an
	 * HTTP request (as a control message it would close the unpaired
	 * session). */
	ASSERT_EQ(peer.ask("connect 0 3"), "connected 0");
	ASSERT_EQ(peer.ask("connect 1 2"), "connected 1");
	EXPECT_EQ(peer.ask("sendfill 0 0 100"), "sent 0");
	EXPECT_EQ(peer.ask("recv 1 1000"), "timeout 1");
	EXPECT_EQ(peer.ask("recv 0 100"), "timeout 0");
	EXPECT_FALSE(logged("not a valid clientd"));
}

TEST_F(EnetServer, PairedPlayersPeersKeepTheirTypes)
{
	NEEDS_PAIRING();
	start_local();
	EnetPeerProcess peer("127.0.0.1", ENET_SERVER_PORT);
	ASSERT_EQ(peer.ask("connect 0 3"), "connected 0");
	ASSERT_EQ(peer.ask("connect 1 2"), "connected 1");
	EXPECT_EQ(peer.ask("send 0 0 " + serverinfo()), "sent 0");
	EXPECT_NE(peer.ask("recv 0 5000").find("<Root status_code='200'"), std::string::npos);
	/* A large control message is no HTTP request: nothing is too large. */
	EXPECT_EQ(peer.ask("sendfill 1 0 8193"), "sent 1");
	EXPECT_EQ(peer.ask("recv 1 1000"), "timeout 1");
	EXPECT_EQ(peer.ask("send 0 1 " + serverinfo()), "sent 0");
	std::string reply = peer.ask("recv 0 5000");
	EXPECT_EQ(reply.rfind("recv 0 1 ", 0), 0u) << "reply on the request's channel: " << reply;
	EXPECT_FALSE(logged("packet too large"));
}

TEST_F(EnetServer, PeersAtAnotherAddressRideNotOnThePairing)
{
	NEEDS_PAIRING();
	start_local();
	EnetPeerProcess player("127.0.0.1", ENET_SERVER_PORT);
	ASSERT_EQ(player.ask("connect 0 3"), "connected 0");
	EXPECT_EQ(player.ask("send 0 0 " + serverinfo()), "sent 0");
	EXPECT_NE(player.ask("recv 0 5000").find("status_code='200'"), std::string::npos);
	ASSERT_EQ(player.ask("connect 1 2"), "connected 1");
	EXPECT_EQ(player.ask("send 1 0 x"), "sent 1");

	EnetPeerProcess other("127.0.0.1", ENET_SERVER_PORT, "127.0.0.2");
	for (int type : {2, 1, 5}) {
		std::string p = std::to_string(type);
		EXPECT_EQ(other.ask("connect " + p + " " + p), "connected " + p);
		other.ask("send " + p + " 0 x");
		EXPECT_EQ(other.ask("recv " + p + " 5000"), "disconnected " + p + " 0") << type;
	}
	EXPECT_TRUE(logged("is not the paired client"));

	/* The player's session goes on: its control peer stays, its requests
	 * are answered. */
	EXPECT_EQ(player.ask("send 1 1 y"), "sent 1");
	EXPECT_EQ(player.ask("recv 1 1000"), "timeout 1");
	EXPECT_EQ(player.ask("send 0 0 " + serverinfo()), "sent 0");
	EXPECT_NE(player.ask("recv 0 5000").find("status_code='200'"), std::string::npos);
	EXPECT_FALSE(logged("not a valid clientd"));
}

TEST_F(EnetServer, RemotePlayersAreServedOnTheirTunnelSlotsUntilIdle)
{
	NEEDS_SESSIONS();
	const struct {
		int instance;
		int slot;
	} cases[] = {{1, 1}, {2, 6}};
	for (const auto &c : cases) {
		const size_t descriptors = descriptor_count();
		uint16_t port = 0;
		GSocket *socket = udp_socket_new(AF_INET, 0, &port);
		ASSERT_NE(socket, nullptr);
		ASSERT_TRUE(tunnel_socket_set(c.slot, socket, nullptr, true, "caller"));
		ASSERT_EQ(enet_server_instance_start(c.instance), 0);
		EXPECT_TRUE(eventually([] { return logged("] ready"); }));

		{
			EnetPeerProcess peer("127.0.0.1", port);
			ASSERT_EQ(peer.ask("connect 0 3"), "connected 0") << c.instance;
			EXPECT_EQ(peer.ask("sendfill 0 0 10"), "sent 0");
			EXPECT_EQ(peer.ask("recv 0 1000"), "timeout 0");
			EXPECT_TRUE(tunnel_socket_is_ready(c.slot));
			/* More than ten seconds without a datagram end the session
			 * and close the slot. */
			EXPECT_EQ(peer.ask("pause 12500"), "paused");
			EXPECT_TRUE(eventually([&] { return !tunnel_socket_is_ready(c.slot); }));
		}
		EXPECT_TRUE(logged("Enet over sip Idle found"));
		EXPECT_TRUE(g_socket_is_closed(socket));
		g_object_unref(socket);
		/* The instance, waiting for the next call, holds no socket: the
		 * one its ENet host was made with went when the call's came. */
		EXPECT_EQ(descriptor_count(), descriptors);
		enet_server_instance_stop(c.instance);
		std::lock_guard<std::mutex> lock(log_mutex);
		log_lines.clear();
	}
}

TEST_F(EnetServer, RemotePlayerOverIpv6)
{
	NEEDS_SESSIONS();
	uint16_t port = 0;
	GSocket *socket = udp_socket_new(AF_INET6, 0, &port);
	ASSERT_NE(socket, nullptr);
	ASSERT_TRUE(tunnel_socket_set(1, socket, nullptr, true, "caller"));
	ASSERT_EQ(enet_server_instance_start(1), 0);

	ENetHost *client = enet_host_create(AF_INET6, nullptr, 1, 2, 0, 0);
	ASSERT_NE(client, nullptr);
	ENetPeer *peer = our_enet_connect(client, "::1", port, 3);
	ASSERT_NE(peer, nullptr);

	std::string too_large(8193, 'x');
	enet_peer_send(peer, 0,
		       enet_packet_create(too_large.data(), too_large.size(), ENET_PACKET_FLAG_RELIABLE));
	EXPECT_TRUE(our_enet_wait_for(client, ENET_EVENT_TYPE_DISCONNECT));
	EXPECT_TRUE(logged("packet too large"));
	EXPECT_TRUE(eventually([] { return !tunnel_socket_is_ready(1); }));
	enet_host_destroy(client);
	g_object_unref(socket);
}

/* A call ends through its slot while the remote player's ENet server serves
 * it: the same caller calling again, the first player's expiry closing the
 * second's slot, the host shutting down. The server stops receiving on the
 * socket before it is closed: no receive error is logged, the player is told
 * with a disconnect, and the next call is served. */
/* The order of the output's stop: the slots first, then the servers. */
void shut_down(int instance)
{
	tunnel_socket_close_all();
	enet_server_instance_stop(instance);
}

TEST_F(EnetServer, ACallsNormalEndIsNoReceiveError)
{
	NEEDS_SESSIONS();
	const struct {
		const char *name;
		int instance;
		int slot;
		void (*end)(int instance);
		bool host_stops;
	} cases[] = {
		{"the caller calls again", 1, 1,
		 [](int) { EXPECT_EQ(tunnel_socket_close_if_owner(1, "caller@test"), 0); }, false},
		{"the first player's expiry", 2, 6, [](int) { tunnel_socket_close(6); }, false},
		{"the host shuts down", 1, 1, shut_down, true},
		{"the host shuts down on the second player", 2, 6, shut_down, true},
	};
	/* A device that is not paired (as a caller vouched for by the service). */
	const std::string ask_serverinfo = "send 0 0 /serverinfo?uniqueid=call-end-0123456789";
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		stderr_file errors;
		uint16_t port = 0;
		GSocket *socket = call_socket(c.slot, &port);
		ASSERT_NE(socket, nullptr);
		ASSERT_EQ(enet_server_instance_start(c.instance), 0);
		{
			EnetPeerProcess player("127.0.0.1", port);
			ASSERT_EQ(player.ask("connect 0 3"), "connected 0");
			EXPECT_EQ(player.ask(ask_serverinfo), "sent 0");
			EXPECT_NE(player.ask("recv 0 5000").find("status_code='200'"),
				  std::string::npos);

			c.end(c.instance);
			EXPECT_FALSE(tunnel_socket_is_ready(c.slot));
			EXPECT_EQ(player.ask("recv 0 5000"), "disconnected 0 0");
			EXPECT_TRUE(eventually([&] { return g_socket_is_closed(socket); }));
		}
		g_object_unref(socket);

		/* The next call on a new socket is served (by a host started
		 * again after its shutdown). */
		if (c.host_stops) {
			ASSERT_EQ(enet_server_instance_start(c.instance), 0);
		}
		GSocket *next = call_socket(c.slot, &port);
		ASSERT_NE(next, nullptr);
		{
			EnetPeerProcess player("127.0.0.1", port);
			ASSERT_EQ(player.ask("connect 0 3"), "connected 0");
			EXPECT_EQ(player.ask(ask_serverinfo), "sent 0");
			EXPECT_NE(player.ask("recv 0 5000").find("status_code='200'"),
				  std::string::npos);
		}
		enet_server_instance_stop(c.instance);
		EXPECT_TRUE(g_socket_is_closed(next));
		g_object_unref(next);

		EXPECT_FALSE(logged("receive fail"));
		EXPECT_EQ(errors.text().find("Error receiving incoming packets"), std::string::npos)
			<< errors.text();
		std::lock_guard<std::mutex> lock(log_mutex);
		log_lines.clear();
	}
}

/* A socket that really fails is still reported: the player's end goes away
 * and the kernel hands the refused datagram's error to the receive. */
TEST_F(EnetServer, AFailingCallSocketIsLoggedAsAReceiveError)
{
	NEEDS_SESSIONS();
	stderr_file errors;
	uint16_t port = 0;
	GSocket *socket = call_socket(1, &port);
	ASSERT_NE(socket, nullptr);
	/* ICMP errors reach the receive of this unconnected socket too. */
	ASSERT_TRUE(g_socket_set_option(socket, IPPROTO_IP, IP_RECVERR, 1, nullptr));
	ASSERT_EQ(enet_server_instance_start(1), 0);
	EnetPeerProcess player("127.0.0.1", port);
	ASSERT_EQ(player.ask("connect 0 3"), "connected 0");
	player.kill_now();
	EXPECT_TRUE(eventually([] { return logged("enet receive fail Connection refused 111"); }))
		<< errors.text();
	EXPECT_TRUE(eventually([&] {
		return errors.text().find("Error receiving incoming packets") != std::string::npos;
	}));
	/* The failed session ended and gave its socket back. */
	EXPECT_TRUE(eventually([&] { return g_socket_is_closed(socket); }));
	enet_server_instance_stop(1);
	g_object_unref(socket);
}
