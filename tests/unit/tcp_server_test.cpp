// The framed TCP server's local instance on a loopback port: the length
// rule for every frame type, tcp_server_send's limits, one connection at a
// time, no idle time-out, stopping with a blocked sender, and a /cancel that
// waits for the launcher; the instance over SIP answers a /cancel before its
// check ends the connection.
#include "client_session.h"
#include "deaf_launcher.h"
#include "framed_test_util.h"
#include "paired_hosts.h"
#include "ssc/tunnel_socket.h"
#include "tcp_server.h"
#include "test_wait.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

namespace {

bool sessions_built()
{
	client_session *s = session_alloc("tcp", 0);
	if (s)
		session_free(s);
	return s != nullptr;
}

class TcpServer : public ::testing::Test {
protected:
	void SetUp() override
	{
		tcp_server_set_local_port(0);
		tcp_server_start();
		ASSERT_TRUE(log.wait_for("Waiting for client!"));
		port = tcp_server_local_port();
		ASSERT_NE(port, 0);
	}
	void TearDown() override { tcp_server_stop(); }
	// Waits until the local instance serves a connection other than `old`.
	_GSocketConnection *wait_connection(_GSocketConnection *old = nullptr)
	{
		for (int i = 0; i < 2000; i++) {
			_GSocketConnection *c = tcp_server_connection(0);
			if (c && c != old)
				return c;
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		return nullptr;
	}
	log_capture log;
	uint16_t port = 0;
};

TEST_F(TcpServer, LengthRuleForEveryType)
{
	for (uint8_t type : {2, 3, 5, 21, 9}) {
		for (uint16_t n : {0, 1, 8192, 8193}) {
			SCOPED_TRACE(testing::Message() << "type " << (int)type << " N " << n);
			log.clear();
			frame_client c;
			ASSERT_TRUE(c.connect_tcp(port));
			bool accepted = n >= 1 && n <= 8192;
			std::vector<uint8_t> payload(accepted ? n - 1 : 0, 'x');
			ASSERT_TRUE(c.send_frame(n, type, payload));
			if (!accepted) {
				EXPECT_TRUE(log.wait_for("rfc4571_frame size error(" + std::to_string(n) +
							 "), discard"));
				EXPECT_TRUE(c.closed_by_peer());
				continue;
			}
			// The whole frame was taken: the next header is read (or the
			// frame was refused for the session, never for its length).
			c.send_frame(0, 0, {});
			EXPECT_TRUE(c.closed_by_peer());
			EXPECT_TRUE(log.contains("size error(0)") || log.contains("No extra http client") ||
				    log.contains("not paired"));
			EXPECT_FALSE(log.contains("size error(" + std::to_string(n) + ")"));
		}
	}
}

TEST_F(TcpServer, SendCutsLongPayloadsAndSaysSo)
{
	frame_client c;
	ASSERT_TRUE(c.connect_tcp(port));
	_GSocketConnection *conn = wait_connection();
	ASSERT_NE(conn, nullptr);

	std::vector<uint8_t> big(70000);
	for (size_t i = 0; i < big.size(); i++)
		big[i] = (uint8_t)(i * 31 + 7);
	EXPECT_EQ(tcp_server_send(conn, big.data(), 70000, 5), 65534)
		<< "a cut payload is not reported as fully sent";
	uint8_t type;
	std::vector<uint8_t> got;
	ASSERT_TRUE(c.read_frame(&type, &got));
	EXPECT_EQ(type, 5);
	ASSERT_EQ(got.size(), 65534u);
	EXPECT_TRUE(std::equal(got.begin(), got.end(), big.begin()));

	EXPECT_EQ(tcp_server_send(conn, big.data(), 65534, 3), 65534);
	ASSERT_TRUE(c.read_frame(&type, &got));
	EXPECT_EQ(got.size(), 65534u);
	EXPECT_EQ(tcp_server_send(conn, nullptr, 0, 2), 0);
	ASSERT_TRUE(c.read_frame(&type, &got));
	EXPECT_EQ(type, 2);
	EXPECT_TRUE(got.empty());

	EXPECT_EQ(tcp_server_send(nullptr, big.data(), 10, 5), -1);
	EXPECT_EQ(tcp_server_send((_GSocketConnection *)&c, big.data(), 10, 5), -1);
}

// A device paired for good (no time limit, a member), not saved.
void pair_for_good(const char *uuid)
{
	paired_host entry = {};
	snprintf(entry.uuid, sizeof(entry.uuid), "%s", uuid);
	entry.duration = -1;
	entry.membership = 2;
	paired_host_add(&entry, false);
}

// A newcomer while a connection is served is answered on its own; it takes
// the served connection's place only once it proved itself (a request naming
// a paired device), and is closed when it does not within 10 s. The served
// one stays until then.
TEST_F(TcpServer, NewcomerReplacesTheServedOneOnlyOnceProven)
{
	const char *const paired_id = "tcp-newcomer-paired-id";
	pair_for_good(paired_id);
	struct {
		const char *name;
		std::string request;
		bool proves;
	} cases[] = {
		{"stranger", "/serverinfo", false},
		{"unknown id", "/serverinfo?uniqueid=not-paired", false},
		{"paired id", std::string("/serverinfo?uniqueid=") + paired_id, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		frame_client first;
		ASSERT_TRUE(first.connect_tcp(port));
		_GSocketConnection *one = wait_connection();
		ASSERT_NE(one, nullptr);
		frame_client second;
		ASSERT_TRUE(second.connect_tcp(port));
		ASSERT_TRUE(second.send_frame((uint16_t)(c.request.size() + 1), 3,
					      {c.request.begin(), c.request.end()}));
		uint8_t type = 0;
		std::vector<uint8_t> reply;
		ASSERT_TRUE(second.read_frame(&type, &reply)) << "the newcomer is answered";
		std::string text(reply.begin(), reply.end());
		EXPECT_NE(text.find(c.proves ? "<PairStatus>1</PairStatus>" : "<PairStatus>0</PairStatus>"),
			  std::string::npos) << text;
		if (c.proves) {
			EXPECT_NE(wait_connection(one), nullptr);
			EXPECT_TRUE(first.closed_by_peer()) << "the proven newcomer replaced it";
			const uint8_t hello[] = "hello";
			EXPECT_EQ(tcp_server_send(tcp_server_connection(0), hello, 5, 3), 5);
			ASSERT_TRUE(second.read_frame(&type, &reply));
			EXPECT_EQ(std::string(reply.begin(), reply.end()), "hello");
		} else {
			EXPECT_TRUE(second.closed_by_peer()) << "closed after 10 s unproven";
			EXPECT_EQ(tcp_server_connection(0), one) << "the served one stays";
			pollfd p = {first.fd, POLLIN, 0};
			EXPECT_EQ(poll(&p, 1, 0), 0) << "and stays open";
			EXPECT_TRUE(log.contains("did not prove itself"));
		}
		log.clear();
		tcp_server_stop();
		tcp_server_start();
		ASSERT_TRUE(log.wait_for("Waiting for client!"));
		port = tcp_server_local_port();
	}
}

std::vector<uint8_t> request_frame(const std::string &request)
{
	std::vector<uint8_t> b = {(uint8_t)((request.size() + 1) >> 8),
				  (uint8_t)(request.size() + 1), 3};
	b.insert(b.end(), request.begin(), request.end());
	return b;
}

// Many requests written at once (one segment, read in one go) are each
// answered, in the order sent, whatever follows them in the same write: an
// invalid length then still ends the connection after the answers. A
// newcomer's proof and the requests after it in the same write: the proof
// makes it the served connection, which answers the rest.
TEST_F(TcpServer, ABurstOfFramesInOneWriteIsAllHandledInOrder)
{
	const char *const paired_id = "tcp-burst-paired-id";
	pair_for_good(paired_id);
	const int count = 120;
	auto burst = [&](std::vector<uint8_t> *bytes, std::vector<bool> *paired) {
		for (int i = 0; i < count; i++) {
			bool p = i % 3 == 0 || i % 7 == 0;
			std::string r = std::string("/serverinfo?uniqueid=") +
					(p ? paired_id : "tcp-burst-unknown");
			std::vector<uint8_t> f = request_frame(r);
			bytes->insert(bytes->end(), f.begin(), f.end());
			paired->push_back(p);
		}
	};
	struct {
		const char *what;
		bool newcomer;
		std::vector<uint8_t> tail;
		int bad_length; // -1: none
	} cases[] = {
		{"nothing after", false, {}, -1},
		{"an oversized length after", false, {0x20, 0x01, 3}, 8193},
		{"a zero length after", false, {0, 0, 3}, 0},
		{"a newcomer, nothing after", true, {}, -1},
		{"a newcomer, an oversized length after", true, {0x20, 0x01, 3}, 8193},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		log.clear();
		frame_client first;
		_GSocketConnection *one = nullptr;
		if (c.newcomer) {
			ASSERT_TRUE(first.connect_tcp(port));
			one = wait_connection();
			ASSERT_NE(one, nullptr);
		}
		std::vector<uint8_t> bytes;
		std::vector<bool> paired;
		if (c.newcomer) {
			// Its proof first: the rest comes after it.
			std::vector<uint8_t> f =
				request_frame(std::string("/serverinfo?uniqueid=") + paired_id);
			bytes.insert(bytes.end(), f.begin(), f.end());
			paired.push_back(true);
		}
		burst(&bytes, &paired);
		bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
		frame_client client;
		ASSERT_TRUE(client.connect_tcp(port));
		if (!c.newcomer)
			ASSERT_NE(wait_connection(), nullptr);
		// Written from a thread of its own: the answers are read meanwhile.
		std::thread writer([&] { EXPECT_TRUE(client.send_bytes(bytes)); });
		for (size_t i = 0; i < paired.size(); i++) {
			uint8_t type = 0;
			std::vector<uint8_t> reply;
			ASSERT_TRUE(client.read_frame(&type, &reply)) << "answer " << i;
			std::string text(reply.begin(), reply.end());
			EXPECT_NE(text.find(paired[i] ? "<PairStatus>1</PairStatus>"
						      : "<PairStatus>0</PairStatus>"),
				  std::string::npos)
				<< "answer " << i << " out of order: " << text;
		}
		writer.join();
		if (c.newcomer) {
			EXPECT_TRUE(first.closed_by_peer()) << "the proven newcomer replaced it";
			// It is served (unless its invalid length ended it already).
			if (c.bad_length < 0)
				EXPECT_NE(wait_connection(one), nullptr);
		}
		if (c.bad_length >= 0) {
			EXPECT_TRUE(log.wait_for("rfc4571_frame size error(" +
						 std::to_string(c.bad_length) + "), discard"));
			EXPECT_TRUE(client.closed_by_peer());
		} else {
			pollfd p = {client.fd, POLLIN, 0};
			EXPECT_EQ(poll(&p, 1, 0), 0) << "nothing more was sent, and it stays open";
		}
		tcp_server_stop();
		tcp_server_start();
		ASSERT_TRUE(log.wait_for("Waiting for client!"));
		port = tcp_server_local_port();
	}
}

TEST_F(TcpServer, LocalConnectionNeverIdlesOut)
{
	frame_client c;
	ASSERT_TRUE(c.connect_tcp(port));
	ASSERT_NE(wait_connection(), nullptr);
	std::this_thread::sleep_for(std::chrono::seconds(12));
	pollfd p = {c.fd, POLLIN, 0};
	EXPECT_EQ(poll(&p, 1, 0), 0) << "the local connection is still open and silent";
	EXPECT_NE(tcp_server_connection(0), nullptr);
}

// A peer that never reads holds no sender: its frames queue, each send
// returns at once, until its queue is full; then the send fails and that
// connection alone ends, with one line that says why.
TEST_F(TcpServer, APeerThatNeverReadsHoldsNoSenderAndIsEnded)
{
	frame_client c; // never reads
	ASSERT_TRUE(c.connect_tcp(port, 4096));
	_GSocketConnection *conn = wait_connection();
	ASSERT_NE(conn, nullptr);
	std::atomic<int> last{0};
	std::atomic<int> sent{0};
	std::atomic<bool> done{false};
	std::thread sender([&] {
		std::vector<uint8_t> frame(65534, 1);
		int r;
		while ((r = tcp_server_send(conn, frame.data(), 65534, 5)) == 65534)
			sent++;
		last = r;
		done = true;
	});
	EXPECT_TRUE(eventually([&] { return done.load(); })) << "the sender waits for the peer";
	sender.join();
	EXPECT_EQ(last, -1);
	EXPECT_GT(sent, 0);
	EXPECT_TRUE(log.wait_for("ended: its outgoing queue is full"));
	EXPECT_TRUE(c.closed_by_peer()) << "the connection stays open";
	EXPECT_TRUE(eventually([] { return tcp_server_connection(0) == nullptr; }));
}

TEST_F(TcpServer, RtspBeforePairingRefused)
{
	ASSERT_TRUE(sessions_built()) << "no client session is free";
	frame_client c;
	ASSERT_TRUE(c.connect_tcp(port));
	std::string req = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
	ASSERT_TRUE(c.send_frame((uint16_t)(req.size() + 1), 5, {req.begin(), req.end()}));
	EXPECT_TRUE(log.wait_for("not paired ,can't start rtsp connection"));
	EXPECT_TRUE(c.closed_by_peer());
	frame_client d;
	ASSERT_TRUE(d.connect_tcp(port));
	ASSERT_TRUE(d.send_frame(3, 21, {0x01, 0x03}));
	EXPECT_TRUE(log.wait_for("not paired ,can't start ctrl connection"));
	EXPECT_TRUE(d.closed_by_peer());
}

// A /cancel whose launcher leaves the quit message unread: while the module
// waits for the launcher, the instance's thread serves on (a newcomer's
// request is answered while the launcher is still waited for), the cancel is
// answered once the launcher was ended, and a request the player sends
// before that answer is answered after it.
TEST_F(TcpServer, ACancelWaitingForTheLauncherHoldsNeitherTheThreadNorTheOrder)
{
	const char *const paired_id = "tcp-cancel-paired-id";
	pair_for_good(paired_id);
	char dir[] = "/tmp/tcp-cancel-XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	deaf_launcher launcher;
	ASSERT_TRUE(launcher.start(dir, "unread"));
	ASSERT_TRUE(eventually([&] { return launcher.ready(); })) << launcher.said();
	auto send = [](frame_client &c, const std::string &request) {
		return c.send_frame((uint16_t)(request.size() + 1), 3, {request.begin(), request.end()});
	};

	frame_client player;
	ASSERT_TRUE(player.connect_tcp(port));
	ASSERT_NE(wait_connection(), nullptr);
	ASSERT_TRUE(send(player, std::string("/cancel?uniqueid=") + paired_id));
	std::chrono::steady_clock::time_point waited;
	ASSERT_TRUE(eventually([&] { return launcher.message_waited(&waited); })) << launcher.said();

	frame_client newcomer;
	ASSERT_TRUE(newcomer.connect_tcp(port));
	ASSERT_TRUE(send(newcomer, "/serverinfo"));
	uint8_t type = 0;
	std::vector<uint8_t> reply;
	ASSERT_TRUE(newcomer.read_frame(&type, &reply));
	EXPECT_FALSE(launcher.ended) << "the newcomer was answered only after the launcher's end";
	EXPECT_NE(std::string(reply.begin(), reply.end()).find("<PairStatus>0</PairStatus>"),
		  std::string::npos);

	ASSERT_TRUE(send(player, std::string("/serverinfo?uniqueid=") + paired_id));
	ASSERT_TRUE(player.read_frame(&type, &reply));
	EXPECT_EQ(std::string(reply.begin(), reply.end()),
		  "<Root status_code='200' status_message='ok'></Root>");
	EXPECT_TRUE(eventually([&] { return launcher.ended.load(); })) << "the launcher still runs";
	ASSERT_TRUE(player.read_frame(&type, &reply));
	EXPECT_NE(std::string(reply.begin(), reply.end()).find("<PairStatus>1</PairStatus>"),
		  std::string::npos);
	std::filesystem::remove_all(dir);
}

// The instance over SIP (the ICE-TCP socket of tunnel slot 4): its check
// ends a connection whose session expired also while it owes its client the
// answer to a /cancel still at work: the answer goes with the connection.
TEST_F(TcpServer, TheCheckEndsAConnectionWhateverItOwes)
{
	const char *const paired_id = "tcp-sip-cancel-paired-id";
	pair_for_good(paired_id);
	deaf_launcher launcher;
	ASSERT_TRUE(launcher.start_ready("unread")) << launcher.said();

	// A loopback TCP connection whose host end the call hands over.
	int listener = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(a);
	ASSERT_EQ(bind(listener, (sockaddr *)&a, sizeof(a)), 0);
	ASSERT_EQ(listen(listener, 1), 0);
	ASSERT_EQ(getsockname(listener, (sockaddr *)&a, &len), 0);
	frame_client player;
	ASSERT_TRUE(player.connect_tcp(ntohs(a.sin_port)));
	int host_end = accept(listener, nullptr, nullptr);
	close(listener);
	ASSERT_GE(host_end, 0);
	GSocket *socket = g_socket_new_from_fd(host_end, nullptr);
	ASSERT_NE(socket, nullptr);
	tunnel_init();
	ASSERT_TRUE(tunnel_socket_set(4, socket, nullptr, true, "caller@test"));
	g_object_unref(socket);
	ASSERT_TRUE(eventually([] { return tcp_server_connection(1) != nullptr; }));

	std::string cancel = std::string("/cancel?uniqueid=") + paired_id;
	ASSERT_TRUE(player.send_frame((uint16_t)(cancel.size() + 1), 3, {cancel.begin(), cancel.end()}));
	std::chrono::steady_clock::time_point waited;
	ASSERT_TRUE(eventually([&] { return launcher.message_waited(&waited); })) << launcher.said();
	// The device is known no more: its session expires at the next check,
	// while the cancel still waits for the launcher.
	paired_hosts_reset();
	session_refresh_all();

	std::string got;
	EXPECT_FALSE(reads_ok_answer(player, &got)) << "the check waited for the answer: " << got;
	EXPECT_TRUE(log.contains("tcp client expired"));
	EXPECT_TRUE(eventually([&] { return launcher.ended.load(); }));
}

// Fills the host end's socket until nothing more goes: every byte sent was
// taken by the client, whose window is shut (it does not read), so a write
// on the host end waits.
bool fill_until_stuck(int host_fd)
{
	std::vector<uint8_t> junk(4096, 'j');
	while (::send(host_fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
	}
	tcp_info info = {};
	socklen_t len = sizeof(info);
	pollfd p = {host_fd, POLLOUT, 0};
	return getsockopt(host_fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
	       info.tcpi_unacked == 0 && poll(&p, 1, 0) == 0;
}

// Stopping the instance while the answer to a /cancel is owed (the launcher
// leaves the quit message unread): the answer is written, then the connection
// closed. To a player that does not read, the write gives up and the stop
// still ends, also with frames queued before the answer.
TEST_F(TcpServer, AStopWritesTheOwedAnswerFirst)
{
	const char *const paired_id = "tcp-stop-cancel-paired-id";
	pair_for_good(paired_id);
	const struct {
		const char *what;
		bool reads;
		bool queued_frames; // else the host's socket is filled beside the server
		const char *said;    // when the answer cannot go
	} cases[] = {
		{"the player reads", true, false, nullptr},
		{"the player never reads", false, false, "the owed answer could not be written"},
		{"frames queued before it", false, true, "the owed answer could not be written"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		deaf_launcher launcher;
		ASSERT_TRUE(launcher.start_ready("unread")) << launcher.said();
		frame_client player;
		int small = 4096;
		ASSERT_TRUE(player.connect_tcp(port, c.reads ? 0 : small));
		_GSocketConnection *conn = wait_connection();
		ASSERT_NE(conn, nullptr);
		std::string cancel = std::string("/cancel?uniqueid=") + paired_id;
		ASSERT_TRUE(player.send_frame((uint16_t)(cancel.size() + 1), 3,
					      {cancel.begin(), cancel.end()}));
		std::chrono::steady_clock::time_point waited;
		ASSERT_TRUE(eventually([&] { return launcher.message_waited(&waited); }))
			<< launcher.said();
		int host_fd = g_socket_get_fd(g_socket_connection_get_socket(conn));
		if (!c.reads) {
			ASSERT_EQ(setsockopt(host_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
		}
		std::atomic<int> last{0};
		std::thread sender;
		if (c.queued_frames) {
			// Frames the player does not read wait in the queue; none
			// holds its sender.
			sender = std::thread([&] {
				std::vector<uint8_t> frame(65534, 1);
				int r = 0;
				for (int i = 0; i < 8 && r >= 0; i++)
					r = tcp_server_send(conn, frame.data(), 65534, 5);
				last = r;
			});
			sender.join();
			ASSERT_EQ(last, 65534);
		} else if (!c.reads) {
			ASSERT_TRUE(eventually([&] { return fill_until_stuck(host_fd); }));
		}
		log.clear();
		std::atomic<bool> stopped{false};
		std::thread stopper([&] {
			tcp_server_stop();
			stopped = true;
		});
		if (c.reads) {
			std::string got;
			EXPECT_TRUE(reads_ok_answer(player, &got)) << "the stop dropped the answer: " << got;
			EXPECT_TRUE(player.closed_by_peer());
		}
		EXPECT_TRUE(eventually([&] { return stopped.load(); })) << "the stop hangs";
		stopper.join();
		if (c.said) {
			EXPECT_TRUE(log.contains(c.said));
		}
		EXPECT_TRUE(eventually([&] { return launcher.ended.load(); }));
		tcp_server_start();
		ASSERT_TRUE(log.wait_for("Waiting for client!"));
		port = tcp_server_local_port();
	}
}

} // namespace
