// The send path from encoded packet to RTP datagrams on loopback UDP, against
// a plain loop that sends the same bytes in 1024-byte datagrams, for a 1080p60
// stream of synthetic H.264 access units at 20 and at 100 Mbit/s.
#include "rtsp_client.h"
#include "rtsp_media.h"
#include "../tests/unit/rtsp_test_client.h"

#include <util/base.h>

#include <arpa/inet.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct sink {
	int fd;
	uint16_t port;
	std::atomic<bool> stop{false};
	std::atomic<long> packets{0};
	std::thread thread;

	void start()
	{
		fd = socket(AF_INET, SOCK_DGRAM, 0);
		int size = 8 << 20;
		setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
		sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		bind(fd, (sockaddr *)&sin, sizeof(sin));
		socklen_t len = sizeof(sin);
		getsockname(fd, (sockaddr *)&sin, &len);
		port = ntohs(sin.sin_port);
		thread = std::thread([this] {
			char buf[2048];
			while (!stop) {
				pollfd p = {fd, POLLIN, 0};
				if (poll(&p, 1, 20) == 1)
					while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0)
						packets++;
			}
		});
	}
	void finish()
	{
		stop = true;
		thread.join();
		close(fd);
	}
};

std::vector<std::vector<uint8_t>> access_units(double mbits, int frames)
{
	const size_t average = (size_t)(mbits * 1e6 / 8 / 60);
	std::vector<std::vector<uint8_t>> out;
	for (int i = 0; i < frames; i++) {
		bool key = i % 60 == 0;
		size_t size = key ? average * 4 : average * 56 / 59;
		std::vector<uint8_t> au = {0, 0, 0, 1, (uint8_t)(key ? 0x65 : 0x41)};
		au.resize(size, 0);
		for (size_t k = 5; k < size; k++)
			au[k] = (uint8_t)(k * 13 + i) | 0x01;
		out.push_back(std::move(au));
	}
	return out;
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

struct result {
	double pps;
	double median_ms;
};

result run_send_path(const std::vector<std::vector<uint8_t>> &aus, sink &to)
{
	rtsp_client *c = loopback_client();
	std::string setup = "SETUP streamid=video RTSP/1.0\r\nTransport: RTP/AVP;client_port=" +
			    std::to_string(to.port) + "\r\n\r\n";
	rtsp_handle_command(c, (const uint8_t *)setup.data(), setup.size());
	c->media[0].ready = 1; // punched
	rtsp_client_register(c);
	long before = to.packets;
	std::vector<double> per_frame;
	auto start = clock_type::now();
	int64_t pts = 0;
	for (const auto &au : aus) {
		encoder_packet pkt = {};
		pkt.data = (uint8_t *)au.data();
		pkt.size = au.size();
		pkt.pts = pkt.dts = pts++;
		pkt.timebase_num = 1;
		pkt.timebase_den = 60;
		pkt.type = OBS_ENCODER_VIDEO;
		auto t0 = clock_type::now();
		rtsp_feed_packet("video-encoder", 0, &pkt);
		per_frame.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
	}
	double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
	uint32_t sent = c->packet_index;
	rtsp_client_close(c);
	(void)before;
	return {sent / seconds, median(per_frame)};
}

result run_plain(const std::vector<std::vector<uint8_t>> &aus, sink &to)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in dst = {};
	dst.sin_family = AF_INET;
	dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	dst.sin_port = htons(to.port);
	std::vector<double> per_frame;
	long sent = 0;
	auto start = clock_type::now();
	for (const auto &au : aus) {
		auto t0 = clock_type::now();
		for (size_t off = 0; off < au.size(); off += 1024) {
			size_t n = std::min<size_t>(1024, au.size() - off);
			sendto(fd, au.data() + off, n, 0, (sockaddr *)&dst, sizeof(dst));
			sent++;
		}
		per_frame.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
	}
	double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
	close(fd);
	return {sent / seconds, median(per_frame)};
}

void quiet(int, const char *, va_list, void *)
{
}

} // namespace

int main()
{
	base_set_log_handler(quiet, nullptr);
	printf("%-10s %14s %14s %8s %12s %12s %12s\n", "bitrate", "send path pps", "plain pps", "ratio",
	       "path ms/fr", "plain ms/fr", "added ms");
	for (double mbits : {20.0, 100.0}) {
		std::vector<std::vector<uint8_t>> aus = access_units(mbits, 600);
		sink to;
		to.start();
		run_plain(aus, to); // warm-up
		result plain = run_plain(aus, to);
		result path = run_send_path(aus, to);
		to.finish();
		printf("%-10s %14.0f %14.0f %8.2f %12.3f %12.3f %12.3f\n",
		       (std::to_string((int)mbits) + " Mbit/s").c_str(), path.pps, plain.pps,
		       path.pps / plain.pps, path.median_ms, plain.median_ms,
		       path.median_ms - plain.median_ms);
	}
	return 0;
}
