// The client list and reference counts under concurrent use (built with
// ThreadSanitizer): the send thread feeds, carriers create, play and close
// clients, control threads queue messages.
#include "rtsp_client.h"
#include "rtsp_media.h"
#include "rtsp_test_client.h"
#include "server_message.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Atomic because every client's writes, from any thread, add to it.
std::atomic<long> bytes_written{0};

int count_write(rtsp_client *, const uint8_t *, size_t n, int)
{
	bytes_written += (long)n;
	return (int)n;
}

// The result of rtsp_handle_command is ignored, so a refused request does not end the carrier's
// loop.
void request(rtsp_client *c, const std::string &text)
{
	rtsp_handle_command(c, (const uint8_t *)text.data(), text.size());
	rtsp_client_flush(c);
}

// A carrier's life of one client: set up, play (registering), close.
void carrier(int rounds, bool udp)
{
	for (int i = 0; i < rounds; i++) {
		// Rounds alternate between players 0 and 1.
		rtsp_client *c = loopback_client((uint32_t)(i & 1));
		ASSERT_NE(c, nullptr);
		const std::string transport = udp ? "RTP/AVP;client_port=9-10" : "RTP/AVP/TCP";
		request(c, "SETUP streamid=video RTSP/1.0\r\nTransport: " + transport + "\r\n\r\n");
		// An empty session when the SETUP gave none, so the later requests are still sent.
		std::string session = c->session_id ? c->session_id : "";
		request(c, "SETUP streamid=audio RTSP/1.0\r\nSession: " + session +
				   "\r\nTransport: " + transport + "\r\n\r\n");
		for (const char *s : {"audio", "audio", "video"})
			request(c, std::string("PLAY streamid=") + s + " RTSP/1.0\r\nSession: " + session +
					   "\r\n\r\n");
		// Lets other threads run between the PLAYs and the close.
		std::this_thread::yield();
		rtsp_client_close(c);
	}
}

TEST(RtspRefcount, ConcurrentFeedPlayCloseAndMessages)
{
	rtsp_media_set_carrier_write(count_write);
	std::atomic<bool> stop{false};
	std::thread send_thread([&] {
		std::vector<uint8_t> video = {0, 0, 0, 1, 0x65, 1, 2, 3, 4, 5, 6, 7};
		std::vector<uint8_t> audio(40, 3);
		int64_t pts = 0;
		while (!stop) {
			encoder_packet pkt = {};
			pkt.pts = pkt.dts = pts++;
			pkt.data = video.data();
			pkt.size = video.size();
			pkt.type = OBS_ENCODER_VIDEO;
			rtsp_feed_packet("video-encoder", 0, &pkt);
			pkt.data = audio.data();
			pkt.size = audio.size();
			pkt.type = OBS_ENCODER_AUDIO;
			rtsp_feed_packet("audio-encoder", 1, &pkt);
		}
	});
	std::thread control([&] {
		const uint8_t note[] = {0, 1};
		while (!stop) {
			rtsp_send_message_to_others(1, note, sizeof(note), 0);
			rtsp_send_message_to_player(2, note, sizeof(note), 1);
		}
	});
	std::vector<std::thread> carriers;
	for (int i = 0; i < 3; i++)
		carriers.emplace_back(carrier, 40, false);
	carriers.emplace_back(carrier, 10, true); // with hole-punching threads
	for (std::thread &t : carriers)
		t.join();
	// stop is set only after every carrier has joined, so feeding and messages go on throughout
	// the clients' lives.
	stop = true;
	send_thread.join();
	control.join();
	// With every client closed, none stays registered, and some media must have reached
	// count_write.
	rtsp_media_set_carrier_write(nullptr);
	EXPECT_EQ(rtsp_client_count_get(), 0u);
	EXPECT_GT(bytes_written.load(), 0);
}

} // namespace
