// A bench's player on TCP 47990 or another stream: pairs with the match code,
// sets up video and audio interleaved on the connection and plays both.
#pragma once

#include "../tests/peer/framed_player.h"
#include "../tests/unit/test_text.h"

#include <string>

namespace bench_play {

inline const char *const rtsp_url = "rtsp://127.0.0.1:47990";

inline std::string rtsp(framed_player &p, const std::string &player_id, const std::string &head,
			int cseq, const std::string &extra = "", std::string *body = nullptr)
{
	return p.rtsp(head + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + extra +
			      "\r\nAuthorization: " + player_id + "\r\n\r\n",
		      body);
}

// On a connected player: pairs with `match_code` as `player_id`, sets up
// both streams interleaved and plays them.
inline bool pair_and_play(framed_player &p, const std::string &match_code, const std::string &player_id)
{
	std::string pair = p.command("/pair?uniqueid=" + player_id + "&devicename=" +
				     test_text::hex("bench") + "&salt=" + test_text::hex(match_code));
	if (pair.find("<paired>1</paired>") == std::string::npos)
		return false;
	std::string sdp;
	if (rtsp(p, player_id, std::string("OPTIONS ") + rtsp_url, 1).rfind("RTSP/1.0 200", 0) != 0 ||
	    rtsp(p, player_id, std::string("DESCRIBE ") + rtsp_url, 2, "", &sdp)
			    .rfind("RTSP/1.0 200", 0) != 0)
		return false;
	std::string session;
	int cseq = 3;
	for (const char *stream : {"video", "audio"}) {
		std::string reply = rtsp(p, player_id,
					 std::string("SETUP ") + rtsp_url + "/streamid=" + stream, cseq++,
					 "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1" +
						 (session.empty() ? "" : "\r\nSession: " + session));
		if (reply.rfind("RTSP/1.0 200", 0) != 0)
			return false;
		size_t at = reply.find("Session: ");
		if (at == std::string::npos)
			return false;
		session = reply.substr(at + 9, reply.find("\r\n", at) - at - 9);
	}
	for (const char *stream : {"video", "audio"})
		if (rtsp(p, player_id, std::string("PLAY ") + rtsp_url + "/streamid=" + stream, cseq++,
			 "\r\nSession: " + session)
			    .rfind("RTSP/1.0 200", 0) != 0)
			return false;
	return true;
}

// Connects to TCP 47990, then pair_and_play.
inline bool play(framed_player &p, const std::string &match_code, const std::string &player_id)
{
	return p.connect(47990) && pair_and_play(p, match_code, player_id);
}

} // namespace bench_play
