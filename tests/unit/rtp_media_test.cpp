// The media path over FFmpeg's real RTP packets: video header flags and
// indices, interleaved channels, the server-message queue, hole punching.
#include "rtsp_client.h"
#include "rtsp_media.h"
#include "rtsp_test_client.h"
#include "server_message.h"

#include <gtest/gtest.h>
#include <util/base.h>

#include <arpa/inet.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Guards written, which capture_write fills and frames and drain read, so writes made on any
// thread are recorded without a race.
std::mutex written_mutex;
// Frames each client's carrier was given, per channel argument.
std::map<rtsp_client *, std::map<int, std::vector<std::string>>> written;

// Carrier write that records each frame whole under its client and channel argument and reports
// all n bytes as written, so the media code sees every write succeed.
int capture_write(rtsp_client *c, const uint8_t *bytes, size_t n, int channel)
{
	std::lock_guard<std::mutex> lock(written_mutex);
	written[c][channel].emplace_back((const char *)bytes, n);
	return (int)n;
}

// Returns a copy taken under the lock, so the caller can read it while other writes go on; an
// unknown client or channel gives an empty list, because operator[] creates it.
std::vector<std::string> frames(rtsp_client *c, int channel)
{
	std::lock_guard<std::mutex> lock(written_mutex);
	return written[c][channel];
}

// Takes the Session header value up to the end of its line (9 is the length of "Session: "); with
// no header the result is empty.
std::string session_of(const std::string &reply)
{
	size_t p = reply.find("Session: ");
	return p == std::string::npos ? "" : reply.substr(p + 9, reply.find("\r\n", p) - p - 9);
}

// Fails the test unless the command returns 0 and the client's own reply buffer starts with a 200
// status line; no carrier write is involved here.
void command(rtsp_client *c, const std::string &text)
{
	ASSERT_EQ(rtsp_handle_command(c, (const uint8_t *)text.data(), text.size()), 0);
	std::string reply(c->reply, c->reply_len);
	ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << text << reply;
	// The reply length is cleared only once the client has a session id; before that the reply is
	// left in the buffer.
	if (!c->session_id)
		return;
	c->reply_len = 0;
}

// SETUP and PLAY of both streams with the given transport lines.
void setup_and_play(rtsp_client *c, const std::string &video_transport,
		    const std::string &audio_transport)
{
	// The first SETUP names no session; the id it creates is then named by the audio SETUP and by
	// both PLAYs.
	command(c, "SETUP streamid=video RTSP/1.0\r\nTransport: " + video_transport + "\r\n\r\n");
	std::string session = c->session_id;
	command(c, "SETUP streamid=audio RTSP/1.0\r\nSession: " + session +
			   "\r\nTransport: " + audio_transport + "\r\n\r\n");
	command(c, "PLAY streamid=video RTSP/1.0\r\nSession: " + session + "\r\n\r\n");
	command(c, "PLAY streamid=audio RTSP/1.0\r\nSession: " + session + "\r\n\r\n");
}

// Builds one Annex B NAL unit: a four-byte start code, the header byte and size - 1 payload bytes,
// so size counts header and payload together.
std::vector<uint8_t> nal(uint8_t header, size_t size)
{
	std::vector<uint8_t> v = {0, 0, 0, 1, header};
	for (size_t i = 1; i < size; i++)
		v.push_back((uint8_t)(i * 7 + 3) | 0x01); // never a start code
	return v;
}

// Joins NAL units in order, each with its own start code; for example {{0x67, 10}, {0x68, 4}}
// gives 14 + 8 = 22 bytes.
std::vector<uint8_t> access_unit(std::initializer_list<std::pair<uint8_t, size_t>> nals)
{
	std::vector<uint8_t> au;
	for (const auto &[header, size] : nals) {
		std::vector<uint8_t> n = nal(header, size);
		au.insert(au.end(), n.begin(), n.end());
	}
	return au;
}

// Time stamps rise across every test: each muxer wants them increasing.
int64_t next_pts[2] = {0, 0};

// Sends one packet of stream 0 (video) or 1 (audio). The third argument is unused: pts and dts
// come from next_pts, which rises by one for that stream on every call.
void feed(int stream, std::vector<uint8_t> &data, int64_t = 0, bool key = false)
{
	int64_t pts = next_pts[stream]++;
	encoder_packet pkt = {};
	pkt.data = data.data();
	pkt.size = data.size();
	pkt.pts = pkt.dts = pts;
	pkt.keyframe = key;
	pkt.type = stream == 0 ? OBS_ENCODER_VIDEO : OBS_ENCODER_AUDIO;
	rtsp_feed_packet(stream == 0 ? "video-encoder" : "audio-encoder", stream, &pkt);
}

// Reads four bytes at offset at as a little-endian 32-bit value; the cast before the last shift
// keeps the top byte out of int's sign bit.
uint32_t le32(const std::string &s, size_t at)
{
	const uint8_t *p = (const uint8_t *)s.data() + at;
	return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

class Media : public ::testing::Test {
protected:
	void SetUp() override { carriers = std::make_unique<carrier_fixture>(capture_write); }
	void TearDown() override
	{
		// The fixture is reset first; the registered-client count must then be back at zero, so a
		// test that leaves a client behind fails here.
		carriers.reset();
		written.clear();
		EXPECT_EQ(rtsp_client_count_get(), 0u);
	}
	std::unique_ptr<carrier_fixture> carriers;
	// Sends what the queues hold (client-count notices) and forgets it.
	void drain()
	{
		// Four audio packets let up to four queued messages out, one after each packet; everything
		// captured, audio included, is then thrown away.
		std::vector<uint8_t> opus(20, 1);
		for (int i = 0; i < 4; i++)
			feed(1, opus);
		std::lock_guard<std::mutex> lock(written_mutex);
		written.clear();
	}
	rtsp_client *interleaved_client(uint32_t player = 0)
	{
		// Kept by the fixture, set up interleaved on channels 0-1 for both streams and played, so
		// it counts as a registered client.
		rtsp_client *c = carriers->keep(loopback_client(player));
		setup_and_play(c, "RTP/AVP/TCP;unicast;interleaved=0-1",
			       "RTP/AVP/TCP;unicast;interleaved=0-1");
		return c;
	}
};

struct flags_case {
	const char *name;
	std::vector<uint8_t> au;
	std::vector<uint8_t> flags; // of each RTP packet of the access unit
};

TEST_F(Media, VideoHeaderFlagsAndIndices)
{
	rtsp_client *c = interleaved_client();
	ASSERT_EQ(rtsp_client_count_get(), 1u);
	drain();
	const std::vector<flags_case> cases = {
		{"idr in three fragments", access_unit({{0x65, 2500}}), {0x4, 0x0, 0x2}},
		{"sps, pps aggregated, idr in three fragments",
		 access_unit({{0x67, 10}, {0x68, 4}, {0x65, 3000}}), {0x4, 0x0, 0x0, 0x2}},
		{"small idr", access_unit({{0x65, 100}}), {0x7}},
		{"small non-idr slice", access_unit({{0x41, 200}}), {0x7}},
		{"sei alone", access_unit({{0x06, 20}}), {0x6}},
		{"two slices in one packet", access_unit({{0x41, 300}, {0x41, 400}}), {0x6}},
	};
	// frame_index starts at 1 and rises once per access unit; packet_index starts at 0 and rises
	// with every packet across all units, appearing shifted left by 8 bits.
	uint32_t frame_index = 1, packet_index = 0;
	int64_t pts = 0;
	for (const flags_case &tc : cases) {
		SCOPED_TRACE(tc.name);
		size_t before = frames(c, 0).size();
		std::vector<uint8_t> au = tc.au;
		// au[4] is the first NAL header after the start code, so units beginning with 0x65 or 0x67
		// are fed as keyframes.
		feed(0, au, pts++, tc.au[4] == 0x65 || tc.au[4] == 0x67);
		std::vector<std::string> video = frames(c, 0);
		// The capture is cumulative, so only frames beyond the count taken before this feed belong
		// to this access unit.
		ASSERT_EQ(video.size() - before, tc.flags.size());
		for (size_t i = 0; i < tc.flags.size(); i++) {
			const std::string &f = video[before + i];
			// Each frame is a 4-byte interleaved header ('$', channel, big-endian length of the
			// rest), a 12-byte RTP header and a 20-byte video header before the payload.
			ASSERT_GE(f.size(), 4u + 12 + 20);
			EXPECT_EQ(f[0], '$');
			EXPECT_EQ(f[1], 0); // video channel
			EXPECT_EQ((size_t)((uint8_t)f[2] << 8 | (uint8_t)f[3]), f.size() - 4);
			// At most 1024 payload bytes per packet, so a 2500-byte IDR NAL takes three packets,
			// flagged 0x4, 0x0 and 0x2.
			EXPECT_LE(f.size() - 4 - 20, 1024u);
			EXPECT_EQ((uint8_t)f[4] & 0x10, 0x10); // extension bit
			// The video header starts at 16 (4 + 12): a fixed first word, the packet index at 20,
			// the frame index at 24, the flags byte at 28, then seven zero bytes.
			EXPECT_EQ(le32(f, 16), 0x00140C0Cu);
			EXPECT_EQ(le32(f, 20), packet_index++ << 8);
			EXPECT_EQ(le32(f, 24), frame_index);
			EXPECT_EQ((uint8_t)f[28], tc.flags[i]) << "packet " << i;
			EXPECT_EQ(f.substr(29, 7), std::string(7, '\0'));
		}
		frame_index++;
	}
	EXPECT_NE(c->play_start, 0);

	// Audio goes out whole on channel 2 without the video header.
	std::vector<uint8_t> opus(60, 0x11);
	feed(1, opus, 960);
	std::vector<std::string> audio = frames(c, 1);
	ASSERT_EQ(audio.size(), 1u);
	// The carrier's channel argument is 1 while the '$' header's channel byte is 2; the size 4 +
	// 12 + 60 leaves no room for a 20-byte video header.
	EXPECT_EQ(audio[0][1], 2);
	EXPECT_EQ(audio[0].size(), 4u + 12 + 60);
	EXPECT_EQ((uint8_t)audio[0][4] & 0x10, 0);
}

TEST_F(Media, FailedWriteStopsMediaAndMessages)
{
	rtsp_client *c = interleaved_client();
	// A carrier that fails every write; one failed video write sets c->error to 1.
	rtsp_media_set_carrier_write([](rtsp_client *, const uint8_t *, size_t, int) { return -1; });
	std::vector<uint8_t> au = access_unit({{0x41, 100}});
	feed(0, au, 0);
	EXPECT_EQ(c->error, 1u);
	// Restoring the working writer does not revive the client: the next video and audio packets
	// write nothing on either channel.
	rtsp_media_set_carrier_write(capture_write);
	feed(0, au, 1);
	std::vector<uint8_t> opus(20, 1);
	feed(1, opus, 960);
	EXPECT_TRUE(frames(c, 0).empty());
	EXPECT_TRUE(frames(c, 1).empty());
	EXPECT_EQ(rtsp_client_count_get(), 1u); // until its carrier ends it
}

TEST_F(Media, ServerMessagesGoOneAfterEachAudioPacket)
{
	rtsp_client *p0 = interleaved_client(0), *p1 = interleaved_client(1);
	drain();
	std::vector<uint8_t> opus(20, 1);
	const uint8_t hello[] = {1, 2, 3};
	// With last argument 1, to_player reaches only p1 and to_others reaches only p0; to_others
	// with -1 reaches both.
	EXPECT_EQ(rtsp_send_message_to_player(1, hello, sizeof(hello), 1), 0);
	EXPECT_EQ(rtsp_send_message_to_others(2, hello, 2, 1), 0);
	EXPECT_EQ(rtsp_send_message_to_others(0, hello, 1, -1), 0);
	EXPECT_TRUE(frames(p1, 1).empty()); // waits for audio
	feed(1, opus, 960);
	feed(1, opus, 1920);
	feed(1, opus, 2880);
	auto messages = [](rtsp_client *c) {
		std::vector<std::string> out;
		for (const std::string &f : frames(c, 1))
			if (f[0] == '@')
				out.push_back(f);
		return out;
	};
	// Each message frame is '@', twice the first argument (1 gives 0x02, 2 gives 0x04, 0 gives
	// 0x00), a big-endian two-byte length and the payload, in queue order.
	EXPECT_EQ(messages(p1), (std::vector<std::string>{std::string("@\x02\x00\x03\x01\x02\x03", 7),
						    std::string("@\x00\x00\x01\x01", 5)}));
	EXPECT_EQ(messages(p0), (std::vector<std::string>{std::string("@\x04\x00\x02\x01\x02", 6),
						    std::string("@\x00\x00\x01\x01", 5)}));
	// Each audio packet carries at most one message after it.
	EXPECT_EQ(frames(p1, 1).size(), 3u + 2u);

	// A payload of SERVER_MESSAGE_MAX bytes is refused with -1; one byte less is queued.
	std::vector<uint8_t> big(SERVER_MESSAGE_MAX, 0);
	EXPECT_EQ(rtsp_send_message_to_player(1, big.data(), big.size(), 0), -1);
	EXPECT_EQ(rtsp_send_message_to_player(1, big.data(), big.size() - 1, 0), 0);
}

TEST_F(Media, FullQueueDropsAndNotPlayingDrops)
{
	rtsp_client *c = interleaved_client();
	drain();
	std::vector<uint8_t> payload(8000, 9);
	for (int i = 0; i < 10; i++)
		rtsp_send_message_to_player(1, payload.data(), payload.size(), 0);
	// Each 8000-byte message takes 8004 bytes, so eight take 64032 and a ninth would need 72036;
	// the ninth and tenth are dropped.
	EXPECT_EQ(c->queue_write, 8u * 8004u); // the ninth would reach 65535
	std::vector<uint8_t> opus(20, 1);
	int sent = 0;
	for (int i = 0; i < 12; i++) {
		size_t before = frames(c, 1).size();
		feed(1, opus, 960 * (i + 1));
		// Each feed writes one audio frame and anything beyond it is a message: one per packet for
		// the first eight, none for the last four.
		sent += (int)(frames(c, 1).size() - before) - 1;
	}
	EXPECT_EQ(sent, 8);
	EXPECT_EQ(c->queue_read, 0u); // emptied queue starts over
	EXPECT_EQ(c->queue_write, 0u);

	// A client that is not playing gets nothing queued.
	rtsp_client *idle = carriers->keep(loopback_client());
	// Queued directly; the write offset stays 0 because this client never played.
	rtsp_client_queue_message(idle, (const uint8_t *)"@\x02\x00\x00", 4);
	EXPECT_EQ(idle->queue_write, 0u);
}

TEST_F(Media, ClientCountStatusReachesPlayingClients)
{
	// No drain here, so the client-count notices queued as each client started playing are still
	// waiting; two audio packets let them out.
	rtsp_client *first = interleaved_client(0);
	rtsp_client *second = interleaved_client(1);
	std::vector<uint8_t> opus(20, 1);
	feed(1, opus);
	feed(1, opus);
	auto has = [](rtsp_client *c, const std::string &m) {
		for (const std::string &f : frames(c, 1))
			if (f == m)
				return true;
		return false;
	};
	// Count 2, changed by player 1, a client came.
	const std::string status("@\x00\x00\x04\x00\x02\x00\x02", 8);
	EXPECT_TRUE(has(first, status));
	EXPECT_TRUE(has(second, status));
}

// UDP media and hole punching against real loopback sockets.
int udp_socket_on(const char *address, uint16_t *port)
{
	// Binding to port 0 lets the system pick a free port, which getsockname reads back into *port.
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	inet_pton(AF_INET, address, &sin.sin_addr);
	bind(fd, (sockaddr *)&sin, sizeof(sin));
	socklen_t len = sizeof(sin);
	getsockname(fd, (sockaddr *)&sin, &len);
	*port = ntohs(sin.sin_port);
	return fd;
}

void send_to(int fd, uint16_t port)
{
	sockaddr_in to = {};
	to.sin_family = AF_INET;
	to.sin_port = htons(port);
	to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	sendto(fd, "punch", 5, 0, (sockaddr *)&to, sizeof(to));
}

// Polls done every 10 ms, up to 500 times (about five seconds), and returns its last value.
template <typename F> bool wait_for(F done)
{
	for (int i = 0; i < 500 && !done(); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	return done();
}

std::mutex log_mutex;
std::string logged;
// Formats each message into at most 4095 characters and appends it under log_mutex, so other
// threads may log while the test reads.
void capture_log(int, const char *format, va_list args, void *)
{
	char text[4096];
	vsnprintf(text, sizeof(text), format, args);
	std::lock_guard<std::mutex> lock(log_mutex);
	logged += text;
}

TEST_F(Media, HolePunchingAdoptsThePortAndIgnoresForeignSenders)
{
	log_handler_t previous;
	void *previous_param;
	base_get_log_handler(&previous, &previous_param);
	base_set_log_handler(capture_log, nullptr);

	uint16_t announced = 9; // the port the client announced; its NAT shows another
	rtsp_client *c = carriers->keep(loopback_client());
	// After PLAY over UDP punching has started but the client is not counted; the count rises only
	// once its ports are adopted below.
	setup_and_play(c, "RTP/AVP/UDP;unicast;client_port=9-10", "RTP/AVP;client_port=9-10");
	EXPECT_EQ(rtsp_client_count_get(), 0u);
	ASSERT_TRUE(c->punch_started);

	uint16_t foreign_port, player_port;
	int foreign = udp_socket_on("127.0.0.2", &foreign_port);
	int player = udp_socket_on("127.0.0.1", &player_port);
	send_to(foreign, c->media[0].server_port);
	EXPECT_TRUE(wait_for([] {
		std::lock_guard<std::mutex> lock(log_mutex);
		return logged.find("RTP: client address mismatched?") != std::string::npos;
	}));
	EXPECT_EQ(c->media[0].ready, 0);
	EXPECT_EQ(c->media[0].client_port, announced);
	EXPECT_EQ(rtsp_client_count_get(), 0u);

	// Datagrams from the player's own address to both server ports make both streams adopt its
	// port and the client counted.
	send_to(player, c->media[0].server_port);
	send_to(player, c->media[1].server_port);
	EXPECT_TRUE(wait_for([] { return rtsp_client_count_get() == 1; }));
	EXPECT_EQ(c->media[0].client_port, player_port);
	EXPECT_EQ(c->media[1].client_port, player_port);
	base_set_log_handler(previous, previous_param);

	// Video now reaches the adopted port, with its header.
	std::vector<uint8_t> au = access_unit({{0x65, 100}});
	// nal(0x65, 100) is 104 bytes, yet the datagram holds 12 + 20 + 100, so the start code is not
	// sent; offset 24 (12 + 12) is the flags byte, 0x7 as for a small IDR over TCP.
	feed(0, au, 0, true);
	pollfd p = {player, POLLIN, 0};
	ASSERT_EQ(poll(&p, 1, 5000), 1);
	uint8_t datagram[2048];
	ssize_t n = recv(player, datagram, sizeof(datagram), 0);
	ASSERT_EQ(n, 12 + 20 + 100);
	EXPECT_EQ(datagram[0] & 0x10, 0x10);
	EXPECT_EQ(datagram[12 + 12], 0x7);
	close(foreign);
	close(player);
}

TEST_F(Media, ClosingStopsAPunchingThreadThatNeverSucceeds)
{
	for (int i = 0; i < 3; i++) {
		// Not kept by the fixture: each client is closed here directly while its punching thread
		// still waits for a datagram that never comes.
		rtsp_client *c = loopback_client();
		setup_and_play(c, "RTP/AVP;client_port=9-10", "RTP/AVP;client_port=9-10");
		ASSERT_TRUE(c->punch_started);
		// A second audio PLAY before video keeps the one thread.
		rtsp_client_close(c);
	}
	EXPECT_EQ(rtsp_client_count_get(), 0u);
}

} // namespace
