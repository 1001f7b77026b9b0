// The framed TCP server's local instance on a loopback port: the length
// rule for every frame type, tcp_server_send's limits, one connection at a
// time, no idle time-out, and stopping with a blocked sender.
#include "client_session.h"
#include "framed_test_util.h"
#include "tcp_server.h"

#include <gtest/gtest.h>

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

TEST_F(TcpServer, SecondConnectionEndsTheFirst)
{
	frame_client first;
	ASSERT_TRUE(first.connect_tcp(port));
	_GSocketConnection *one = wait_connection();
	ASSERT_NE(one, nullptr);
	frame_client second;
	ASSERT_TRUE(second.connect_tcp(port));
	_GSocketConnection *two = wait_connection(one);
	ASSERT_NE(two, nullptr);
	EXPECT_TRUE(first.closed_by_peer());
	EXPECT_TRUE(log.contains("tcp server handle_connection_error"));
	const uint8_t hello[] = "hello";
	EXPECT_EQ(tcp_server_send(two, hello, 5, 3), 5);
	uint8_t type;
	std::vector<uint8_t> got;
	ASSERT_TRUE(second.read_frame(&type, &got));
	EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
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

TEST_F(TcpServer, StopReleasesABlockedSender)
{
	frame_client c; // never reads
	ASSERT_TRUE(c.connect_tcp(port));
	_GSocketConnection *conn = wait_connection();
	ASSERT_NE(conn, nullptr);
	std::atomic<int> last{0};
	std::atomic<int> sent{0};
	std::thread sender([&] {
		std::vector<uint8_t> frame(65534, 1);
		int r;
		while ((r = tcp_server_send(conn, frame.data(), 65534, 5)) == 65534)
			sent++;
		last = r;
	});
	// Let the socket buffers fill until the sender blocks.
	int before = -1;
	while (before != sent) {
		before = sent;
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
	}
	tcp_server_stop();
	sender.join();
	EXPECT_EQ(last, -1);
	EXPECT_TRUE(c.closed_by_peer()) << "stopping closes the connection";
	tcp_server_start(); // for TearDown
}

TEST_F(TcpServer, RtspBeforePairingRefused)
{
	if (!sessions_built())
		GTEST_SKIP() << "needs the client sessions of the pairing work";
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

} // namespace
