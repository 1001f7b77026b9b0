// What a guest of the host's screen decodes: a player on TCP 47990 taking
// the interleaved video off its connection and rebuilding the bitstream,
// ffmpeg reading the centre colour of each frame; the root window painted
// with xsetroot.
#pragma once

#include "../peer/h264_rtp.h"
#include "../unit/test_text.h"
#include "../unit/test_wait.h"
#include "e2e_host.h"
#include "host.h"

#include "../peer/framed_player.h"
#include "../peer/rtp_relay.h"

#include <gtest/gtest.h>
#include <obs.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <stdlib.h>
#include <string>
#include <vector>

#define TOLVA_RTSP_URL "rtsp://127.0.0.1:47990"

namespace screen_player {

struct rgb {
	int r, g, b;
};
const rgb game_green = {0x30, 0xC0, 0x40}; // the window game's colour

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
	if (rtp_relay::run({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-f", format, "-i", stream, "-vf",
		 "scale=16:8", "-pix_fmt", "rgb24", "-f", "rawvideo", raw},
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

// One player's connection: paired, optionally telling its viewport (the
// SDP lines a client sends), playing, its video rebuilt into `video`.
struct player_session {
	player_session(const std::string &player_id, const std::string &match_code,
		       const std::string &game_hash)
		: code(match_code), game(game_hash),
		  auth("\r\nAuthorization: " + player_id), id("uniqueid=" + player_id)
	{
	}
	framed_player p;
	bitstream video;
	const std::string code, game; // the match code to pair with, the game commands name
	const std::string auth;
	const std::string id;

	std::string command(const std::string &request) { return p.command(request + "?" + id); }

	std::string rtsp(const std::string &head, int cseq, const std::string &extra = "",
			 std::string *body = nullptr)
	{
		return p.rtsp(head + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + extra + auth +
				      "\r\n\r\n",
			      body);
	}

	// Connects, pairs when needed, sends the commands (which must come
	// before RTSP) and the viewport lines (if any).
	void open(const std::string &client_sdp, const std::vector<std::string> &commands = {})
	{
		p.on_media = [this](uint8_t channel, uint8_t *rtp, size_t n) {
			if (channel == 0)
				video.add(rtp, n);
		};
		ASSERT_TRUE(p.connect(47990));
		if (command("/serverinfo").find("<PairStatus>1</PairStatus>") == std::string::npos) {
			std::string pair = p.command("/pair?" + id + "&devicename=" +
						     test_text::hex("screen phone") +
						     "&salt=" + test_text::hex(code));
			ASSERT_NE(pair.find("<paired>1</paired>"), std::string::npos) << pair;
		}
		for (const std::string &c : commands) {
			std::string reply = p.command(c + "?" + id + "&appid=" + game);
			ASSERT_NE(reply.find("status_code='200'"), std::string::npos) << reply;
		}
		std::string reply = rtsp(std::string("OPTIONS ") + TOLVA_RTSP_URL, 1);
		ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
		if (!client_sdp.empty())
			ASSERT_TRUE(p.send(5, client_sdp));
	}

	// Both streams interleaved on the connection, then a key frame.
	void play()
	{
		std::string sdp;
		std::string reply = rtsp(std::string("DESCRIBE ") + TOLVA_RTSP_URL, 2, "", &sdp);
		ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
		std::string session;
		int cseq = 3;
		for (const char *stream : {"video", "audio"}) {
			reply = rtsp(std::string("SETUP ") + TOLVA_RTSP_URL + "/streamid=" + stream, cseq++,
				     "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1" +
					     (session.empty() ? "" : "\r\nSession: " + session));
			ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
			session = between(reply, "Session: ", "\r\n");
		}
		for (const char *stream : {"video", "audio"}) {
			reply = rtsp(std::string("PLAY ") + TOLVA_RTSP_URL + "/streamid=" + stream, cseq++,
				     "\r\nSession: " + session);
			ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
		}
		ASSERT_TRUE(eventually([&] { return p.media_frames(0) > 0; })) << "no video";
		obs_data_t *key = obs_data_create();
		obs_data_set_bool(key, "force_idr", true);
		obs_encoder_update(host_video_encoder(), key);
		obs_data_release(key);
	}
};

} // namespace screen_player
