// A player that looks at what the host streams: on TCP 47990 it pairs (or is
// known already), sends its commands, plays an RTSP session with both
// streams interleaved on the connection, rebuilds the video bitstream from
// our RTP, and ffmpeg tells the colour at the centre of the latest frame.
#pragma once

#include "../peer/h264_rtp.h"
#include "host_end.h"
#include "../unit/keeps_talking.h"
#include "../unit/test_text.h"
#include "../unit/test_wait.h"
#include "e2e_host.h"
#include "host.h"

#include "../peer/framed_player.h"
#include "../peer/rtp_relay.h"

#include <gtest/gtest.h>
#include <obs.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace screen_player {

struct rgb {
	int r, g, b;
};

inline std::string hex_color(rgb c)
{
	char s[8];
	snprintf(s, sizeof s, "#%02X%02X%02X", c.r, c.g, c.b);
	return s;
}

inline bool near(rgb a, rgb b)
{
	return abs(a.r - b.r) <= 24 && abs(a.g - b.g) <= 24 && abs(a.b - b.b) <= 24;
}

inline std::ostream &operator<<(std::ostream &o, rgb c)
{
	return o << hex_color(c);
}

// The video bitstream a player rebuilds from our RTP: single NAL units,
// STAP-A aggregates and FU-A fragments, each NAL unit behind a start code.
// FU-A keeps every byte of the unit, so an HEVC stream comes back whole too.
struct bitstream {
	std::mutex m;
	std::string bytes;

	void add(const uint8_t *rtp, size_t n)
	{
		std::lock_guard<std::mutex> lock(m);
		h264_rtp_append(rtp, n, bytes);
	}

	std::string save(const std::string &path)
	{
		std::lock_guard<std::mutex> lock(m);
		std::ofstream(path, std::ios::binary) << bytes;
		return path;
	}
};

// The centre of every frame ffmpeg decodes from the stream, in order.
inline bool frame_centres(const std::string &stream, const char *format, const std::string &dir,
			  std::vector<rgb> *out)
{
	const std::string raw = dir + "/frames.rgb";
	std::filesystem::remove(raw);
	if (rtp_relay::run({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-f", format, "-i", stream,
			    "-vf", "scale=16:8", "-pix_fmt", "rgb24", "-f", "rawvideo", raw},
			   dir + "/decode.log") != 0)
		return false;
	std::ifstream in(raw, std::ios::binary);
	std::string frames((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	const size_t frame = 16 * 8 * 3;
	if (frames.size() < frame)
		return false;
	out->clear();
	for (size_t at = 0; at + frame <= frames.size(); at += frame) {
		const uint8_t *px = (const uint8_t *)frames.data() + at + (4 * 16 + 8) * 3;
		out->push_back({px[0], px[1], px[2]});
	}
	return true;
}

// The centre of the last frame ffmpeg decodes from the stream.
inline bool last_centre(const std::string &stream, const char *format, const std::string &dir,
			rgb *out)
{
	std::vector<rgb> all;
	if (!frame_centres(stream, format, dir, &all))
		return false;
	*out = all.back();
	return true;
}

// Paints the root window of the display ("" the test's own).
inline bool set_root(rgb c, const std::string &display = "")
{
	std::vector<std::string> args = {"xsetroot", "-solid", hex_color(c)};
	if (!display.empty())
		args.insert(args.begin() + 1, {"-display", display});
	return rtp_relay::run(args, "/dev/null") == 0;
}

// One player's connection: paired (with the match code when the host does
// not know it yet), optionally telling its viewport (the SDP lines a client
// sends), playing, its video rebuilt into `video`.
struct player_session {
	framed_player p;
	bitstream video;
	const std::string player_id, appid, match_code;
	const std::string rtsp_url = "rtsp://127.0.0.1:47990";
	const std::string auth = "\r\nAuthorization: " + player_id;
	const std::string id = "uniqueid=" + player_id;
	std::unique_ptr<keeps_talking> talking; // goes before the connection it talks on

	player_session(std::string player, std::string app, std::string code = "")
		: player_id(std::move(player)), appid(std::move(app)), match_code(std::move(code))
	{
	}
	// The reader thread of `p` hands media to `video` (and whatever else
	// a test's on_media holds) until `p` has finished: it finishes before
	// any member goes, the talker first, as it sends on `p`.
	~player_session()
	{
		talking.reset();
		p.finish();
	}

	// Once it plays, the player says something every 2 s (an RTSP OPTIONS,
	// whose replies nobody reads) as a real one does: without a word from
	// any player the host ends its busy time after 30 s and leaves the
	// guest's desktop after a minute.
	void keep_talking()
	{
		talking = std::make_unique<keeps_talking>([this](int cseq) {
			p.send(5, "OPTIONS " + rtsp_url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
					  auth + "\r\n\r\n");
		});
	}

	std::string command(const std::string &request) { return p.command(request + "?" + id); }
	// A command about the session's game; its reply.
	std::string game_command(const std::string &request)
	{
		return p.command(request + "?" + id + "&appid=" + appid);
	}

	std::string rtsp(const std::string &head, int cseq, const std::string &extra = "",
			 std::string *body = nullptr)
	{
		return p.rtsp(head + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + extra + auth +
				      "\r\n\r\n",
			      body);
	}

	// Connects (or takes the connected stream socket `fd`), pairs when
	// needed, sends the commands (which must come before RTSP) and the
	// viewport lines (if any).
	void open(const std::string &client_sdp, const std::vector<std::string> &commands = {},
		  int fd = -1)
	{
		p.on_media = [this](uint8_t channel, uint8_t *rtp, size_t n) {
			if (channel == 0)
				video.add(rtp, n);
		};
		if (fd >= 0)
			p.adopt(fd);
		else
			ASSERT_TRUE(p.connect(47990));
		if (command("/serverinfo").find("<PairStatus>1</PairStatus>") == std::string::npos) {
			std::string pair = p.command("/pair?" + id + "&devicename=" +
						     test_text::hex("screen phone") +
						     "&salt=" + test_text::hex(match_code));
			ASSERT_NE(pair.find("<paired>1</paired>"), std::string::npos) << pair;
		}
		for (const std::string &c : commands) {
			std::string reply = game_command(c);
			ASSERT_NE(reply.find("status_code='200'"), std::string::npos) << reply;
		}
		std::string reply = rtsp("OPTIONS " + rtsp_url, 1);
		ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
		if (!client_sdp.empty()) {
			ASSERT_TRUE(p.send(5, client_sdp));
		}
	}

	// Both streams interleaved on the connection, then a key frame.
	void play()
	{
		std::string sdp;
		std::string reply = rtsp("DESCRIBE " + rtsp_url, 2, "", &sdp);
		ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
		std::string session;
		int cseq = 3;
		for (const char *stream : {"video", "audio"}) {
			reply = rtsp("SETUP " + rtsp_url + "/streamid=" + stream, cseq++,
				     "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1" +
					     (session.empty() ? "" : "\r\nSession: " + session));
			ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
			session = between(reply, "Session: ", "\r\n");
		}
		for (const char *stream : {"video", "audio"}) {
			reply = rtsp("PLAY " + rtsp_url + "/streamid=" + stream, cseq++,
				     "\r\nSession: " + session);
			ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
		}
		ASSERT_TRUE(eventually([&] { return p.media_frames(0) > 0; })) << "no video";
		obs_data_t *key = obs_data_create();
		obs_data_set_bool(key, "force_idr", true);
		obs_encoder_update(host_video_encoder(), key);
		obs_data_release(key);
	}

	// The centre colour of the latest decoded frame, asked until it is near
	// `want` (for up to 20 s however long a decoding takes); `dir` takes the
	// stream and ffmpeg's files.
	bool shows(rgb want, rgb *seen, const std::string &dir, const char *format = "h264",
		   int seconds = 20)
	{
		auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
		for (;;) {
			if (last_centre(video.save(dir + "/video.es"), format, dir, seen) &&
			    near(*seen, want))
				return true;
			if (std::chrono::steady_clock::now() > give_up)
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
	}
};

// A suite that runs the test host with its output in this process: the
// run's folder, whether the host started, and a folder per test for the
// player's stream and ffmpeg's files (kept when the test fails).
class host_stream_test : public ::testing::Test {
protected:
	// Ends the programs the suite started and the host.
	static void end_host(const std::vector<std::string> &programs)
	{
		if (root.empty())
			return;
		for (const std::string &path : programs)
			for (uint32_t pid : processes_of(path))
				kill((pid_t)pid, SIGKILL);
		EXPECT_EQ(host_end_watched(), 0) << "libobs allocations leaked";
		if (!::testing::Test::HasFailure())
			std::filesystem::remove_all(root);
	}
	void SetUp() override
	{
		ASSERT_TRUE(started) << "the test host did not start";
		dir = rtp_relay::temp_dir();
	}
	void TearDown() override
	{
		if (!HasFailure())
			std::filesystem::remove_all(dir);
	}

	static inline std::filesystem::path root;
	static inline bool started;
	std::string dir;
};

} // namespace screen_player
