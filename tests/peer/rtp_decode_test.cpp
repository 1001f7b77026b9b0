// End to end with ffmpeg as the player: H.264 from libx264 and Opus go
// through an RTSP client's UDP media (with hole punching); a relay strips the
// 20-byte video header, ffmpeg decodes from an SDP file, and its decoded
// frames must match the encoder's own stream decoded directly.
#include "rtsp_client.h"
#include "rtsp_media.h"
#include "../unit/rtsp_test_client.h"
#include "rtp_relay.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <math.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace rtp_relay;

// One encoded packet copied out of its AVPacket: pts is in the encoder's time base (frames at 1/30
// for video, samples for audio), and key comes from AV_PKT_FLAG_KEY.
struct packet {
	std::vector<uint8_t> data;
	int64_t pts;
	bool key;
};

// Encodes `frames` synthetic 320x240 pictures with libx264, with a key frame at least every 10
// frames and no B-frames, so packets leave in pts order; the test expects exactly one packet per
// frame.
std::vector<packet> encode_video(int frames)
{
	const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
	AVCodecContext *cc = avcodec_alloc_context3(codec);
	cc->width = 320;
	cc->height = 240;
	cc->time_base = {1, 30};
	cc->pix_fmt = AV_PIX_FMT_YUV420P;
	cc->gop_size = 10;
	cc->max_b_frames = 0;
	av_opt_set(cc->priv_data, "preset", "ultrafast", 0);
	av_opt_set(cc->priv_data, "tune", "zerolatency", 0);
	EXPECT_EQ(avcodec_open2(cc, codec, nullptr), 0);
	AVFrame *frame = av_frame_alloc();
	frame->format = cc->pix_fmt;
	frame->width = cc->width;
	frame->height = cc->height;
	av_frame_get_buffer(frame, 0);
	AVPacket *pkt = av_packet_alloc();
	std::vector<packet> out;
	auto drain = [&] {
		while (avcodec_receive_packet(cc, pkt) == 0) {
			out.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), pkt->pts,
				       (pkt->flags & AV_PKT_FLAG_KEY) != 0});
			av_packet_unref(pkt);
		}
	};
	// The loop runs one extra time: that pass sends a null frame to flush the encoder and drains
	// what it still held.
	for (int i = 0; i <= frames; i++) {
		if (i == frames) {
			avcodec_send_frame(cc, nullptr);
			drain();
			break;
		}
		av_frame_make_writable(frame);
		// The luma gradient shifts by 5 per frame, so consecutive frames hash differently; chroma
		// is a flat 128 + p * i per plane, truncated to a byte by memset.
		for (int y = 0; y < cc->height; y++)
			for (int x = 0; x < cc->width; x++)
				frame->data[0][y * frame->linesize[0] + x] = (uint8_t)(x + y * 2 + i * 5);
		for (int p = 1; p < 3; p++)
			for (int y = 0; y < cc->height / 2; y++)
				memset(frame->data[p] + y * frame->linesize[p], 128 + p * i, cc->width / 2);
		frame->pts = i;
		avcodec_send_frame(cc, frame);
		drain();
	}
	av_packet_free(&pkt);
	av_frame_free(&frame);
	avcodec_free_context(&cc);
	return out;
}

// Encodes `packets` frames of a 440 Hz sine at amplitude 8000, identical in both channels; the
// encoder is not flushed, so packets it still holds are not returned.
std::vector<packet> encode_audio(int packets)
{
	const AVCodec *codec = avcodec_find_encoder_by_name("libopus");
	AVCodecContext *cc = avcodec_alloc_context3(codec);
	cc->sample_rate = 48000;
	av_channel_layout_default(&cc->ch_layout, 2);
	cc->sample_fmt = AV_SAMPLE_FMT_S16;
	cc->bit_rate = 64000;
	cc->time_base = {1, 48000};
	EXPECT_EQ(avcodec_open2(cc, codec, nullptr), 0);
	AVFrame *frame = av_frame_alloc();
	frame->format = cc->sample_fmt;
	frame->nb_samples = cc->frame_size;
	av_channel_layout_copy(&frame->ch_layout, &cc->ch_layout);
	av_frame_get_buffer(frame, 0);
	AVPacket *pkt = av_packet_alloc();
	std::vector<packet> out;
	for (int i = 0; i < packets; i++) {
		av_frame_make_writable(frame);
		int16_t *s = (int16_t *)frame->data[0];
		// Samples are interleaved S16 (left at 2n, right at 2n+1), and the phase continues across
		// frames because the sample index is i * nb_samples + n.
		for (int n = 0; n < frame->nb_samples; n++)
			s[2 * n] = s[2 * n + 1] =
				(int16_t)(8000 * sin((i * frame->nb_samples + n) * 440.0 * 2 * M_PI / 48000));
		frame->pts = (int64_t)i * frame->nb_samples;
		avcodec_send_frame(cc, frame);
		while (avcodec_receive_packet(cc, pkt) == 0) {
			out.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), pkt->pts, true});
			av_packet_unref(pkt);
		}
	}
	av_packet_free(&pkt);
	av_frame_free(&frame);
	avcodec_free_context(&cc);
	return out;
}

// Carrier write that claims every byte was sent, so the media code carries on; do_request reads
// the reply from c->reply instead.
int capture_none(rtsp_client *, const uint8_t *, size_t n, int)
{
	return (int)n; // RTSP replies are read from the record
}

// Runs one request through rtsp_handle_command and requires a reply starting with "RTSP/1.0 200"
// (rfind at position 0 is a prefix test).
std::string do_request(rtsp_client *c, const std::string &text)
{
	EXPECT_EQ(rtsp_handle_command(c, (const uint8_t *)text.data(), text.size()), 0);
	std::string reply(c->reply, c->reply_len);
	EXPECT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
	return reply;
}

TEST(RtpDecode, FfmpegDecodesVideoAndAudioFromUdpMedia)
{
	// The directory is removed at the end only when the test passed, so a failure leaves the SDP
	// files, logs and framemd5 output behind.
	const std::string dir = temp_dir();
	// The receiver completes a frame when the next one starts: one more
	// frame is sent than is compared.
	std::vector<packet> video = encode_video(61);
	std::vector<packet> audio = encode_audio(150);
	ASSERT_EQ(video.size(), 61u);
	ASSERT_FALSE(audio.empty());
	{
		// The reference stream is the first 60 packets, the same 60 frames the receiver is
		// expected to complete.
		std::ofstream raw(dir + "/ref.h264", std::ios::binary);
		for (size_t i = 0; i < 60; i++)
			raw.write((const char *)video[i].data.data(),
				  (std::streamsize)video[i].data.size());
	}

	// One ffmpeg per stream, each fed by its relay.
	media_receiver receiver;
	ASSERT_TRUE(receiver.open(dir));

	// An ENet-kind client at 127.0.0.1 sets up UDP media to the relays.
	rtsp_media_set_carrier_write(capture_none);
	rtsp_client *c = loopback_client();
	ASSERT_NE(c, nullptr);
	// The announced client ports are the relay's port and port + 1, so the media reaches ffmpeg
	// only through the relay.
	std::string r = do_request(c, "SETUP streamid=video RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/UDP;unicast;client_port=" +
					      std::to_string(receiver.client_port(0)) + "-" + std::to_string(receiver.client_port(0) + 1) + "\r\n\r\n");
	std::string session = c->session_id;
	do_request(c, "SETUP streamid=audio RTSP/1.0\r\nCSeq: 2\r\nSession: " + session +
			      "\r\nTransport: RTP/AVP/UDP;unicast;client_port=" + std::to_string(receiver.client_port(1)) +
			      "-" + std::to_string(receiver.client_port(1) + 1) + "\r\n\r\n");
	do_request(c, "PLAY streamid=video RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n");
	do_request(c, "PLAY streamid=audio RTSP/1.0\r\nCSeq: 4\r\nSession: " + session + "\r\n\r\n");
	// The player's punch datagrams open the path.
	receiver.punch(0, c->media[0].server_port);
	receiver.punch(1, c->media[1].server_port);
	// Waits up to 500 × 10 ms for the punched client to count as registered.
	for (int i = 0; i < 500 && rtsp_client_count_get() != 1; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	ASSERT_EQ(rtsp_client_count_get(), 1u);

	size_t a = 0;
	for (size_t v = 0; v < video.size(); v++) {
		encoder_packet pkt = {};
		pkt.data = video[v].data.data();
		pkt.size = video[v].data.size();
		pkt.pts = pkt.dts = video[v].pts;
		pkt.keyframe = video[v].key;
		pkt.timebase_num = 1;
		pkt.timebase_den = 30;
		pkt.type = OBS_ENCODER_VIDEO;
		rtsp_feed_packet("video-encoder", 0, &pkt);
		// Audio up to this frame's time (1/30 s is 1600 samples).
		for (; a < audio.size() && audio[a].pts <= (int64_t)(v + 1) * 1600; a++) {
			encoder_packet ap = {};
			ap.data = audio[a].data.data();
			ap.size = audio[a].data.size();
			ap.pts = ap.dts = audio[a].pts;
			ap.type = OBS_ENCODER_AUDIO;
			ap.timebase_num = 1;
			ap.timebase_den = 48000;
			rtsp_feed_packet("audio-encoder", 1, &ap);
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	// ffmpeg ends on SIGINT without what it has not read yet: it gets the
	// frames first (a loaded machine's decoders lag behind).
	eventually([&] { return receiver.decoded(0) >= 60 && receiver.decoded(1) >= audio.size() / 2; }, 60);
	EXPECT_TRUE(receiver.finish()) << "a decoder did not end on SIGINT";
	rtsp_client_close(c);
	rtsp_media_set_carrier_write(nullptr);

	// Passthrough keeps ffmpeg from duplicating or dropping frames, so the reference hashes line
	// up one to one with the received ones.
	ASSERT_EQ(run({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-i", dir + "/ref.h264", "-fps_mode",
		       "passthrough", "-f", "framemd5", dir + "/ref.md5"},
		      dir + "/ref.log"),
		  0);
	std::vector<std::string> expected = hashes(dir + "/ref.md5", 0);
	std::vector<std::string> got = hashes(dir + "/got_video.md5", 0);
	// The received side may have decoded more than the 60 reference frames; only the first 60 are
	// compared.
	if (got.size() > expected.size())
		got.resize(expected.size());
	ASSERT_EQ(expected.size(), 60u);
	EXPECT_EQ(got, expected) << "see " << dir << ", relayed " << receiver.relayed(0) << " video and "
			       << receiver.relayed(1) << " audio packets";
	// Audio is checked only by frame count, at least half the encoded packets, not by hash.
	EXPECT_GE(hashes(dir + "/got_audio.md5", 0).size(), audio.size() / 2) << "see " << dir;
	if (!HasFailure())
		run({"rm", "-rf", dir}, "/dev/null");
}

} // namespace
