/* Our patched ENet on the GIO socket layer against Debian's stock ENet (in
 * its own process), and against itself over IPv6. */
#include "enet_peer_process.h"
#include "our_enet_client.h"
#include "../unit/test_wait.h"

#include <enet/enet.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

/* An ENet host of ours that echoes every message on its channel. */
class EchoServer {
public:
	// Binds to port 0 so the kernel picks a free port, then reads it back. On a failed create,
	// port_ stays 0 and no thread starts, which the tests catch with ASSERT_GT(port(), 0). Reading
	// sin_port through a sockaddr_in cast also works for "::1", because sin6_port sits at the same
	// offset.
	explicit EchoServer(const char *address_text)
	{
		ENetAddress address;
		memset(&address, 0, sizeof(address));
		enet_address_set_host(&address, address_text);
		enet_address_set_port(&address, 0);
		// Room for 16 peers, enough for the seven the first test connects, with two channels and
		// no bandwidth limits.
		host_ = enet_host_create(address.address.ss_family, &address, 16, 2, 0, 0);
		if (!host_)
			return;
		ENetAddress bound;
		enet_socket_get_address(host_->socket, &bound);
		port_ = ntohs(((struct sockaddr_in *)&bound.address)->sin_port);
		thread_ = std::thread([this] { run(); });
	}

	// The thread must be joined before the host is destroyed, because run() keeps calling
	// enet_host_service on host_ until it sees stop_. The loop checks stop_ at least every 10 ms,
	// so the join is short.
	~EchoServer()
	{
		stop_ = true;
		if (thread_.joinable())
			thread_.join();
		if (host_)
			enet_host_destroy(host_);
	}

	int port() const { return port_; }

	// Returns a copy taken under the lock, so the caller can compare it while the thread keeps
	// appending.
	std::vector<uint32_t> connects()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return connects_;
	}
	std::vector<uint32_t> disconnects()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return disconnects_;
	}
	/* Waits (bounded) until the server thread has seen count connects. */
	void wait_for_connects(size_t count)
	{
		// The result of eventually is dropped, so callers still check connects() or last_mtu()
		// themselves afterwards.
		eventually([&] { return connects().size() >= count; });
	}

	// The MTU agreed with the most recently connected peer, recorded on its connect event.
	uint32_t last_mtu()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return mtu_;
	}

private:
	// Each service call runs with mutex_ held, so the vectors and mtu_ change only under the lock.
	// The lock is released before the 10 ms socket wait, so the accessors are not blocked while
	// the host sits idle.
	void run()
	{
		while (!stop_) {
			ENetEvent event;
			std::unique_lock<std::mutex> lock(mutex_);
			int r = enet_host_service(host_, &event, 0);
			// event.data carries the peer's connect data (the type the tests pass), or on a
			// disconnect the peer's disconnect data.
			if (r > 0 && event.type == ENET_EVENT_TYPE_CONNECT) {
				connects_.push_back(event.data);
				mtu_ = event.peer->mtu;
			} else if (r > 0 && event.type == ENET_EVENT_TYPE_DISCONNECT) {
				disconnects_.push_back(event.data);
			} else if (r > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) {
				// The echo goes back reliably on the channel it came in on. The received packet is
				// then destroyed because the receive event hands it to the application.
				ENetPacket *echo = enet_packet_create(event.packet->data,
								      event.packet->dataLength,
								      ENET_PACKET_FLAG_RELIABLE);
				enet_peer_send(event.peer, event.channelID, echo);
				enet_packet_destroy(event.packet);
			}
			lock.unlock();
			// The thread waits only when a round returned nothing; after an event it services
			// again at once to drain what is queued.
			if (r == 0) {
				enet_uint32 condition = ENET_SOCKET_WAIT_RECEIVE;
				enet_socket_wait(host_->socket, &condition, 10);
			}
		}
	}

	ENetHost *host_ = nullptr;
	int port_ = 0;
	std::thread thread_;
	std::atomic<bool> stop_{false};
	// Guards host_'s servicing, connects_, disconnects_ and mtu_.
	std::mutex mutex_;
	std::vector<uint32_t> connects_;
	std::vector<uint32_t> disconnects_;
	uint32_t mtu_ = 0;
};

/* A loopback UDP relay between one client and a server that records the
 * largest datagram the server sent. */
class MeasuringRelay {
public:
	// The client talks to client_side_, and server_side_ forwards to the server, so the server
	// sees the relay as its peer and every datagram it sends passes through run().
	explicit MeasuringRelay(int server_port)
	{
		client_side_ = bound_socket(&port_);
		int ignored = 0;
		server_side_ = bound_socket(&ignored);
		server_ = loopback(server_port);
		thread_ = std::thread([this] { run(); });
	}
	~MeasuringRelay()
	{
		stop_ = true;
		thread_.join();
		close(client_side_);
		close(server_side_);
	}
	int port() const { return port_; }
	// The largest datagram read from the server so far, in bytes, ENet headers included.
	size_t largest_from_server() const { return largest_; }

private:
	static sockaddr_in loopback(int port)
	{
		sockaddr_in address = {};
		address.sin_family = AF_INET;
		address.sin_port = htons((uint16_t)port);
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		return address;
	}
	// The socket is bound to loopback on a kernel-chosen port, which is returned through *port;
	// errors are not checked.
	static int bound_socket(int *port)
	{
		int fd = socket(AF_INET, SOCK_DGRAM, 0);
		sockaddr_in address = loopback(0);
		bind(fd, (sockaddr *)&address, sizeof(address));
		socklen_t length = sizeof(address);
		getsockname(fd, (sockaddr *)&address, &length);
		*port = ntohs(address.sin_port);
		return fd;
	}
	// The client's address is learned from its first datagram. Server replies are forwarded only
	// once client.sin_port is set, and dropped before that. The 20 ms poll bounds how long the
	// destructor's join waits.
	void run()
	{
		sockaddr_in client = {};
		// 65536 bytes hold any UDP datagram, so none is truncated.
		char datagram[65536];
		while (!stop_) {
			pollfd fds[2] = {{client_side_, POLLIN, 0}, {server_side_, POLLIN, 0}};
			if (poll(fds, 2, 20) <= 0)
				continue;
			if (fds[0].revents & POLLIN) {
				socklen_t length = sizeof(client);
				ssize_t n = recvfrom(client_side_, datagram, sizeof(datagram), 0,
						     (sockaddr *)&client, &length);
				if (n >= 0)
					sendto(server_side_, datagram, (size_t)n, 0,
					       (sockaddr *)&server_, sizeof(server_));
			}
			if (fds[1].revents & POLLIN) {
				ssize_t n = recv(server_side_, datagram, sizeof(datagram), 0);
				// The size is recorded before forwarding. A failed recv returns -1, which is never
				// larger than largest_.
				if (n > (ssize_t)largest_)
					largest_ = (size_t)n;
				if (n >= 0 && client.sin_port)
					sendto(client_side_, datagram, (size_t)n, 0, (sockaddr *)&client,
					       sizeof(client));
			}
		}
	}

	int client_side_ = -1, server_side_ = -1, port_ = 0;
	sockaddr_in server_ = {};
	std::atomic<size_t> largest_{0};
	std::atomic<bool> stop_{false};
	std::thread thread_;
};

} // namespace

TEST(EnetTransport, StockPeerExchangesMessagesBothWays)
{
	EchoServer server("127.0.0.1");
	ASSERT_GT(server.port(), 0);
	EnetPeerProcess peer("127.0.0.1", server.port());
	ASSERT_TRUE(peer.running());

	const uint32_t types[] = {0, 1, 2, 3, 4, 5, 77};
	for (int i = 0; i < 7; i++)
		ASSERT_EQ(peer.ask("connect " + std::to_string(i) + " " + std::to_string(types[i])),
			  "connected " + std::to_string(i));
	// Connects arrive in the order the seven peers were opened, so the recorded data must match
	// types exactly, 77 included.
	server.wait_for_connects(7);
	EXPECT_EQ(server.connects(), std::vector<uint32_t>(std::begin(types), std::end(types)));
	/* The stock client proposes 1400; the host keeps to its own 900. */
	EXPECT_EQ(server.last_mtu(), 900u);

	// The peer process turns the escaped \r\n into bytes: "GET /serverinfo" is 15 bytes plus 2,
	// hence the reported length 17. The reply on channel 1 is re-escaped in the answer.
	EXPECT_EQ(peer.ask("send 3 1 GET /serverinfo\\r\\n"), "sent 3");
	EXPECT_EQ(peer.ask("recv 3 5000"), "recv 3 1 17 GET /serverinfo\\r\\n");

	// The transport itself sets no 8192-byte limit. 70000 is larger than a UDP datagram holds, so
	// it must be fragmented and reassembled both ways.
	for (int size : {8192, 8193, 70000}) {
		EXPECT_EQ(peer.ask("sendfill 2 0 " + std::to_string(size)), "sent 2");
		std::string answer = peer.ask("recv 2 5000");
		EXPECT_EQ(answer, "recv 2 0 " + std::to_string(size) + " " + std::string(size, 'x'))
			<< size;
	}

	// Disconnect data travels with the disconnect and is recorded in the order the peers left.
	EXPECT_EQ(peer.ask("disconnect 0 1234"), "disconnected 0");
	EXPECT_EQ(peer.ask("disconnect 5 5"), "disconnected 5");
	EXPECT_EQ(server.disconnects(), (std::vector<uint32_t>{1234, 5}));
}

TEST(EnetTransport, HostSendsStockPeerNoDatagramOverItsMtu)
{
	EchoServer server("127.0.0.1");
	ASSERT_GT(server.port(), 0);
	MeasuringRelay relay(server.port());
	EnetPeerProcess peer("127.0.0.1", relay.port());
	ASSERT_EQ(peer.ask("connect 0 0"), "connected 0");
	// The peer reports the MTU it settled on, which is the host's 900 and not the 1400 it
	// proposed.
	EXPECT_EQ(peer.ask("info 0").substr(0, 15), "info 0 mtu=900 ");

	/* Fragments of a large reliable message, and acknowledgements, all
	 * within the host's 900 bytes (ENet's headers included). */
	EXPECT_EQ(peer.ask("sendfill 0 0 70000"), "sent 0");
	std::string answer = peer.ask("recv 0 5000");
	EXPECT_EQ(answer.substr(0, 15), "recv 0 0 70000 ");
	// The lower bound shows fragments fill the MTU rather than being cut small; the upper bound
	// shows nothing exceeds it.
	EXPECT_GT(relay.largest_from_server(), 800u) << "the message was fragmented at the MTU";
	EXPECT_LE(relay.largest_from_server(), 900u);
}

TEST(EnetTransport, OurHostsTalkOverIpv6WithMtu900)
{
	EchoServer server("::1");
	ASSERT_GT(server.port(), 0);

	ENetHost *client = enet_host_create(AF_INET6, nullptr, 1, 2, 0, 0);
	ASSERT_NE(client, nullptr);
	// The 3 is passed as connect data, as in the tests against the stock peer.
	ENetPeer *peer = our_enet_connect(client, "::1", server.port(), 3);
	ASSERT_NE(peer, nullptr);
	// Both ends of our own ENet agree on 900 over IPv6.
	EXPECT_EQ(peer->mtu, 900u);
	server.wait_for_connects(1);
	EXPECT_EQ(server.last_mtu(), 900u);

	std::string message(20000, 'm');
	enet_peer_send(peer, 1,
		       enet_packet_create(message.data(), message.size(), ENET_PACKET_FLAG_RELIABLE));
	std::string echoed;
	// The echo must come back on channel 1, the channel it was sent on, with all 20000 bytes
	// intact.
	EXPECT_TRUE(our_enet_wait_for(client, ENET_EVENT_TYPE_RECEIVE, [&](ENetEvent &event) {
		echoed.assign((char *)event.packet->data, event.packet->dataLength);
		EXPECT_EQ(event.channelID, 1);
		enet_packet_destroy(event.packet);
	}));
	EXPECT_EQ(echoed, message);

	enet_peer_disconnect(peer, 42);
	EXPECT_TRUE(our_enet_wait_for(client, ENET_EVENT_TYPE_DISCONNECT));
	// The server learns of the disconnect on its own thread, so the test waits before reading the
	// list.
	eventually([&] { return !server.disconnects().empty(); });
	EXPECT_EQ(server.disconnects(), std::vector<uint32_t>{42});
	enet_host_destroy(client);
}

TEST(EnetTransport, SocketWaitReportsEveryAskedCondition)
{
	ENetSocket receiver = enet_socket_create(AF_INET, ENET_SOCKET_TYPE_DATAGRAM);
	ENetSocket sender = enet_socket_create(AF_INET, ENET_SOCKET_TYPE_DATAGRAM);
	ENetAddress address;
	enet_address_set_host(&address, "127.0.0.1");
	enet_address_set_port(&address, 0);
	// Port 0 again: address is overwritten with the bound address and then used as the sender's
	// destination.
	ASSERT_EQ(enet_socket_bind(receiver, &address), 0);
	ASSERT_EQ(enet_socket_get_address(receiver, &address), 0);

	// condition is read and written: it is cleared to 0 when no asked-for condition holds within
	// the timeout.
	enet_uint32 condition = ENET_SOCKET_WAIT_RECEIVE;
	EXPECT_EQ(enet_socket_wait(receiver, &condition, 0), 0);
	EXPECT_EQ(condition, 0u) << "nothing to read yet";

	char byte = 'b';
	ENetBuffer buffer = {&byte, 1};
	ASSERT_EQ(enet_socket_send(sender, &address, &buffer, 1), 1);
	// Once a datagram waits, both asked-for bits come back set, since an idle UDP socket is also
	// writable.
	condition = ENET_SOCKET_WAIT_RECEIVE | ENET_SOCKET_WAIT_SEND;
	EXPECT_EQ(enet_socket_wait(receiver, &condition, 1000), 0);
	EXPECT_EQ(condition, (enet_uint32)(ENET_SOCKET_WAIT_RECEIVE | ENET_SOCKET_WAIT_SEND));

	char in = 0;
	ENetBuffer in_buffer = {&in, 1};
	ENetAddress from;
	EXPECT_EQ(enet_socket_receive(receiver, &from, &in_buffer, 1), 1);
	EXPECT_EQ(in, 'b');
	EXPECT_EQ(from.address.ss_family, AF_INET);
	// A second receive with nothing queued gives 0, not an error.
	EXPECT_EQ(enet_socket_receive(receiver, &from, &in_buffer, 1), 0) << "would block";

	enet_socket_destroy(receiver);
	enet_socket_destroy(sender);
}

TEST(EnetTransport, OversizeDatagramIsDroppedAndServiceGoesOn)
{
	EchoServer server("127.0.0.1");
	ASSERT_GT(server.port(), 0);
	/* Larger than any ENet datagram: neither parsed nor an error. */
	int raw = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in to;
	memset(&to, 0, sizeof(to));
	to.sin_family = AF_INET;
	to.sin_port = htons((uint16_t)server.port());
	to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	// 5000 bytes of 0xff, sent before any peer exists; the host must drop them and still accept
	// the later connect and message.
	std::string junk(5000, '\xff');
	ASSERT_EQ(sendto(raw, junk.data(), junk.size(), 0, (struct sockaddr *)&to, sizeof(to)),
		  (ssize_t)junk.size());
	close(raw);

	EnetPeerProcess peer("127.0.0.1", server.port());
	ASSERT_EQ(peer.ask("connect 0 3"), "connected 0");
	EXPECT_EQ(peer.ask("send 0 0 still here"), "sent 0");
	// The echo of "still here" reports length 10 on channel 0.
	EXPECT_EQ(peer.ask("recv 0 5000"), "recv 0 0 10 still here");
}

/* More datagrams waiting than one service round reads (ENet takes 256 at a
 * time): the round that reads a full batch is no error, and every message
 * is handed out, in the order sent, over the following rounds. */
TEST(EnetTransport, MoreDatagramsThanOneRoundReadsAreAllHandled)
{
	ENetAddress address;
	memset(&address, 0, sizeof(address));
	enet_address_set_host(&address, "127.0.0.1");
	enet_address_set_port(&address, 0);
	// This host has no EchoServer thread, so nothing reads its socket while the messages pile up.
	ENetHost *host = enet_host_create(address.address.ss_family, &address, 4, 2, 0, 0);
	ASSERT_NE(host, nullptr);
	ENetAddress bound;
	enet_socket_get_address(host->socket, &bound);
	const int port = ntohs(((struct sockaddr_in *)&bound.address)->sin_port);

	EnetPeerProcess peer("127.0.0.1", port);
	ASSERT_TRUE(peer.running());
	/* Served while the peer connects, then left alone. */
	std::atomic<bool> connected{false}, failed{false};
	// Services the host only until the connect event; the peer cannot report "connected" without
	// these rounds.
	std::thread serve([&] {
		while (!connected && !failed) {
			ENetEvent event;
			int r = enet_host_service(host, &event, 10);
			if (r < 0)
				failed = true;
			else if (r > 0 && event.type == ENET_EVENT_TYPE_CONNECT)
				connected = true;
		}
	});
	EXPECT_EQ(peer.ask("connect 0 2"), "connected 0");
	// Ends the serving loop even if the connect event was missed.
	connected = true;
	serve.join();
	ASSERT_FALSE(failed);

	/* Each message is a datagram of its own (the peer flushes after each):
	 * all wait in the host's socket once the peer has said "sent". */
	const int count = 300;
	// 300 is more than the 256 datagrams one service round reads, so at least one round must stop
	// at a full batch.
	for (int i = 0; i < count; i++)
		ASSERT_EQ(peer.ask("send 0 0 m" + std::to_string(i)), "sent 0");

	std::vector<std::string> got;
	bool full_round = false;
	bool round_failed = false;
	/* Rounds until none has anything to hand out; again after a wait. */
	EXPECT_TRUE(eventually([&] {
		for (;;) {
			ENetEvent event;
			// The rise in totalReceivedPackets across one call counts the datagrams that round
			// read; unsigned subtraction stays right across a wrap.
			enet_uint32 before = host->totalReceivedPackets;
			int r = enet_host_service(host, &event, 0);
			if (r < 0) {
				round_failed = true;
				return true;
			}
			full_round |= host->totalReceivedPackets - before >= 256;
			// Once a round has nothing left, the loop is finished if all 300 are in. Otherwise
			// false lets eventually retry later.
			if (r == 0) {
				if (got.size() >= (size_t)count)
					return true;
				/* What the socket could not hold the peer sends
				 * again. */
				peer.ask("idle 10");
				return false;
			}
			// Only receive events are collected; their order in got is checked against the send
			// order below.
			if (event.type == ENET_EVENT_TYPE_RECEIVE) {
				got.emplace_back((const char *)event.packet->data,
						 event.packet->dataLength);
				enet_packet_destroy(event.packet);
			}
		}
	}));
	EXPECT_FALSE(round_failed) << "a service round failed after " << got.size() << " messages";
	EXPECT_TRUE(full_round) << "no round found more than one batch waiting";
	ASSERT_EQ(got.size(), (size_t)count);
	for (int i = 0; i < count; i++)
		EXPECT_EQ(got[i], "m" + std::to_string(i));
	enet_host_destroy(host);
}
