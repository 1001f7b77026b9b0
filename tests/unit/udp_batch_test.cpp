// A frame's datagrams sent by UDP GSO, by sendmmsg and one call a datagram,
// captured by a local receiver: every way delivers the same datagrams, in
// order, byte for byte; and so does the media path on each way.
#include "rtp_port.h"
#include "rtsp_client.h"
#include "rtsp_media.h"
#include "rtsp_test_client.h"
#include "udp_batch.h"

#include <gtest/gtest.h>
#include <util/base.h>

#include <arpa/inet.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using datagrams = std::vector<std::string>;

// A loopback UDP socket that gathers datagrams in a thread of its own.
class receiver {
public:
	explicit receiver(int family = AF_INET)
	{
		fd_ = socket(family, SOCK_DGRAM, 0);
		int size = 16 << 20;
		if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
			setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
		memset(&address_, 0, sizeof(address_));
		address_.ss_family = (sa_family_t)family;
		if (family == AF_INET6)
			((sockaddr_in6 *)&address_)->sin6_addr = in6addr_loopback;
		else
			((sockaddr_in *)&address_)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
		bind(fd_, (sockaddr *)&address_, length);
		getsockname(fd_, (sockaddr *)&address_, &length);
	}
	~receiver() { close(fd_); }
	const sockaddr_storage &address() const { return address_; }
	uint16_t port() const { return ntohs(((const sockaddr_in *)&address_)->sin_port); }

	// The next `count` datagrams (fewer when none comes for two seconds).
	datagrams take(size_t count)
	{
		datagrams got;
		char buffer[65536];
		while (got.size() < count) {
			pollfd p = {fd_, POLLIN, 0};
			if (poll(&p, 1, 2000) != 1)
				break;
			ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
			if (n >= 0)
				got.emplace_back(buffer, (size_t)n);
		}
		return got;
	}

private:
	int fd_;
	sockaddr_storage address_;
};

std::string datagram(size_t length, int seed)
{
	std::string bytes(length, '\0');
	for (size_t i = 0; i < length; i++)
		bytes[i] = (char)(i * 31 + seed * 7 + 1);
	return bytes;
}

// Frame shapes: equal datagrams with a shorter last one, more than a GSO
// send takes (segments and bytes), a longer one in the middle, datagrams each
// larger than a paced batch, a single one.
datagrams shape(const std::vector<std::pair<size_t, int>> &runs)
{
	datagrams out;
	for (auto [length, count] : runs)
		for (int i = 0; i < count; i++)
			out.push_back(datagram(length, (int)out.size()));
	return out;
}

const int ways[] = {UDP_BATCH_GSO, UDP_BATCH_MMSG, UDP_BATCH_SINGLE};

class UdpBatch : public ::testing::Test {
protected:
	void TearDown() override { udp_batch_configure(UDP_BATCH_GSO, true); }
};

TEST_F(UdpBatch, EveryWaySendsTheSameDatagrams)
{
	const struct {
		const char *name;
		datagrams frame;
	} cases[] = {
		{"equal, shorter last", shape({{1044, 41}, {517, 1}})},
		{"over one send's segments and bytes", shape({{1044, 150}, {300, 1}})},
		{"longer one in the middle", shape({{600, 3}, {1044, 2}, {600, 4}, {1, 1}})},
		{"each over a paced batch", shape({{30000, 2}, {1044, 3}, {20000, 1}})},
		{"single", shape({{77, 1}})},
	};
	for (int family : {AF_INET, AF_INET6}) {
		receiver to(family);
		int fd = socket(family, SOCK_DGRAM, 0);
		for (const auto &c : cases)
			for (int way : ways)
				for (bool paced : {true, false}) {
					SCOPED_TRACE(std::string(c.name) + " way " + std::to_string(way) +
						     (paced ? " paced" : "") + " family " +
						     std::to_string(family));
					udp_batch_configure(way, paced);
					udp_batch batch = {};
					for (const std::string &d : c.frame)
						ASSERT_EQ(udp_batch_add(&batch, (const uint8_t *)d.data(),
									d.size()),
							  0);
					EXPECT_EQ(udp_batch_flush(&batch, fd, &to.address()),
						  (int)c.frame.size());
					EXPECT_EQ(batch.count, 0u);
					EXPECT_EQ(to.take(c.frame.size()), c.frame);
					EXPECT_EQ(batch.way, way) << "loopback takes every way";
					udp_batch_free(&batch);
				}
		close(fd);
	}
}

// A run as the RTP muxer writes it: each packet after its 32-bit length.
std::string muxer_run(int frame, int packets)
{
	std::string run;
	for (int i = 0; i < packets; i++) {
		std::string rtp = datagram(i + 1 < packets ? 1000 : 333, frame * 100 + i);
		rtp[0] = (char)0x80;
		rtp[1] = (char)(i + 1 < packets ? 96 : 96 | 0x80);
		rtp[12] = 0x41; // a slice
		uint32_t length = htonl((uint32_t)rtp.size());
		run.append((const char *)&length, 4);
		run += rtp;
	}
	return run;
}

TEST_F(UdpBatch, MediaPathSendsTheSameDatagramsEveryWay)
{
	base_set_log_handler([](int, const char *, va_list, void *) {}, nullptr);
	receiver to;
	std::vector<datagrams> captured;
	for (int way : ways) {
		udp_batch_configure(way, true);
		rtsp_client *c = loopback_client();
		ASSERT_NE(c, nullptr);
		ASSERT_EQ(rtp_open_port(c, 0), 0);
		c->media[0].client_port = to.port();
		size_t expected = 0;
		for (int frame = 0; frame < 3; frame++) {
			std::string run = muxer_run(frame, 20 + frame * 30);
			ASSERT_EQ(rtp_send_udp(c, 0, (const uint8_t *)run.data(), run.size()),
				  (int)run.size());
			expected += 20 + frame * 30;
		}
		captured.push_back(to.take(expected));
		EXPECT_EQ(captured.back().size(), expected) << "way " << way;
		rtsp_client_close(c);
	}
	EXPECT_EQ(captured[0], captured[2]);
	EXPECT_EQ(captured[1], captured[2]);
}

} // namespace
