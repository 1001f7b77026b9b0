// A player's RTSP session on the module in the test host, from SETUP to
// PLAY, with the media going to ffmpeg through rtp_relay's receiver.
#pragma once

#include "host.h"
#include "rtp_relay.h"
#include "video_encoder.h"

#include "../unit/test_wait.h"

#include <gtest/gtest.h>
#include <obs.h>

#include <stdlib.h>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

inline const char *const rtsp_url = "rtsp://127.0.0.1:48010";

// The value after `name` up to the end of its line.
inline std::string header_value(const std::string &reply, const std::string &name)
{
	size_t at = reply.find(name);
	if (at == std::string::npos)
		return "";
	at += name.size();
	return reply.substr(at, reply.find("\r\n", at) - at);
}

// Players with an RTSP client registered on the host's output.
inline int rtsp_client_count()
{
	obs_data_t *s = obs_output_get_settings(host_output());
	int n = (int)obs_data_get_int(s, "rtsp_client_count");
	obs_data_release(s);
	return n;
}

// Parks the host's video encoder on its next packet for as long as it
// lives: no frame is encoded meanwhile, and the parked one goes out after.
class encoder_hold {
public:
	encoder_hold()
	{
		{
			std::lock_guard<std::mutex> lock(state().m);
			state().holding = true;
		}
		video_encoder_set_packet_hook(park);
	}
	// Whether the encoder has reached the hold.
	bool parked()
	{
		return eventually([] {
			std::lock_guard<std::mutex> lock(state().m);
			return state().parked;
		});
	}
	~encoder_hold()
	{
		video_encoder_set_packet_hook(nullptr);
		std::lock_guard<std::mutex> lock(state().m);
		state().holding = false;
		state().cv.notify_all();
	}

private:
	struct shared {
		std::mutex m;
		std::condition_variable cv;
		bool holding = false, parked = false;
	};
	static shared &state()
	{
		static shared s;
		return s;
	}
	static void park(const struct encoder_packet *)
	{
		std::unique_lock<std::mutex> lock(state().m);
		state().parked = true;
		state().cv.wait(lock, [] { return !state().holding; });
		state().parked = false;
	}
};

// RTSP on peer p of `pl` from SETUP to PLAY of video and audio, `auth` the
// last header line (the paired id as Authorization); the media goes to
// `receiver`'s relays, over UDP (the player punches the host's ports) or
// interleaved on the peer (the tool hands each packet to the relays). The
// player starts while the encoder is parked; the host then asks its encoder
// for a key frame, and the player keeps its ENet host serviced, as a real
// client does (otherwise its peers time out), until about three seconds of
// media that ffmpeg can decode went to it (video counts from the key frame
// on) and ffmpeg has decoded `rtsp_play_video_frames` and
// `rtsp_play_audio_frames` of it: on a loaded machine the decoders lag
// behind what arrived, and the stream must go on until they have it.
// Of what the encoder made before the request the player gets only the
// parked frame: nothing older waits for a new player, and the request is
// honoured at the next frame.
inline const size_t rtsp_play_video_frames = 62, rtsp_play_audio_frames = 100;
template <class Player>
void rtsp_play(Player &pl, int p, bool interleaved, rtp_relay::media_receiver &receiver,
	       const std::string &auth)
{
	std::string session;
	int server_port[2] = {0, 0};
	for (int stream : {0, 1}) {
		std::string transport =
			interleaved ? std::string("RTP/AVP/TCP;unicast;interleaved=0-1")
				    : "RTP/AVP/UDP;unicast;client_port=" +
					      std::to_string(receiver.client_port(stream)) + "-" +
					      std::to_string(receiver.client_port(stream) + 1);
		std::string reply = pl.rtsp(
			p, std::string("SETUP ") + rtsp_url + "/streamid=" +
				   (stream ? "audio" : "video") + " RTSP/1.0\\r\\nCSeq: " +
				   std::to_string(3 + stream) + "\\r\\nTransport: " + transport +
				   (session.empty() ? "" : "\\r\\nSession: " + session) + auth);
		ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
		session = header_value(reply, "Session: ");
		ASSERT_FALSE(session.empty()) << reply;
		if (interleaved) {
			EXPECT_NE(reply.find("Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"),
				  std::string::npos) << reply;
		} else {
			server_port[stream] = atoi(header_value(reply, "server_port=").c_str());
			ASSERT_GT(server_port[stream], 0) << reply;
		}
	}
	if (interleaved) {
		ASSERT_EQ(pl.peer.ask("forward " + std::to_string(p) + " " +
				      std::to_string(receiver.client_port(0)) + " " +
				      std::to_string(receiver.client_port(1))),
			  "forwarding " + std::to_string(p));
	}
	std::unique_ptr<encoder_hold> hold(new encoder_hold);
	ASSERT_TRUE(hold->parked()) << "the encoder made no frame";
	for (int stream : {0, 1}) {
		std::string reply = pl.rtsp(
			p, std::string("PLAY ") + rtsp_url + "/streamid=" +
				   (stream ? "audio" : "video") + " RTSP/1.0\\r\\nCSeq: " +
				   std::to_string(5 + stream) + "\\r\\nSession: " + session + auth);
		EXPECT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
	}
	// Over UDP the player's punch datagrams open the path.
	for (int stream : {0, 1})
		if (!interleaved)
			receiver.punch(stream, (uint16_t)server_port[stream]);
	EXPECT_TRUE(eventually([] { return rtsp_client_count() == 1; }))
		<< "the player's client was never registered";
	obs_data_t *key = obs_data_create();
	obs_data_set_bool(key, "force_idr", true);
	obs_encoder_update(host_video_encoder(), key);
	obs_data_release(key);
	hold.reset();

	bool relayed = eventually([&] {
		pl.peer.ask("idle 100");
		return receiver.decodable(0) >= 90 && receiver.decodable(1) >= 150;
	}, 30);
	bool decoded = eventually([&] {
		pl.peer.ask("idle 100");
		return receiver.decoded(0) >= rtsp_play_video_frames &&
		       receiver.decoded(1) >= rtsp_play_audio_frames;
	}, 60);
	EXPECT_TRUE(decoded) << "ffmpeg decoded " << receiver.decoded(0) << " video and "
			     << receiver.decoded(1) << " audio frames in 60 s";
	receiver.stop_decoders();
	eventually([&] {
		pl.peer.ask("idle 100");
		return receiver.decoders_ended();
	});
	EXPECT_TRUE(receiver.finish()) << "a decoder did not end on SIGINT";
	EXPECT_TRUE(relayed) << "relayed " << receiver.relayed(0) << " video ("
			     << receiver.before_key() << " before the key frame) and "
			     << receiver.relayed(1) << " audio packets";
	EXPECT_LE(receiver.frames_before_key(), 1) << "video frames before the key frame";
}

