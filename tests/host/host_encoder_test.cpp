// The test host's H.264 encoder: a key-frame request makes the next packet a
// key frame, and keyint_sec sets the distance between key frames. The
// module's output starts at a key frame on an encoder that already runs.
#include "host.h"
#include "keyframe_probe.h"
#include "module_symbols.h"

#include <gtest/gtest.h>
#include <obs-module.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>


namespace {

class HostEncoder : public KeyframeHost {
protected:
	static void set_encoder(const char *key, long long value, bool flag)
	{
		obs_data_t *s = obs_data_create();
		if (flag)
			obs_data_set_bool(s, key, true);
		else
			obs_data_set_int(s, key, value);
		obs_encoder_update(host_video_encoder(), s);
		obs_data_release(s);
	}
};

TEST_F(HostEncoder, ForcedIdrMakesTheNextPacketAKeyFrame)
{
	set_encoder("keyint_sec", 8, false);
	ASSERT_TRUE(obs_output_start(output));
	ASSERT_GE(keyframe_probe_wait(5), 5u);
	size_t before;
	{
		std::lock_guard<std::mutex> lock(probe_state.m);
		EXPECT_TRUE(probe_state.keyframes.front()) << "the stream starts with a key frame";
		before = probe_state.keyframes.size();
	}
	set_encoder("force_idr", 0, true);
	// The request reaches the encoder between two frames: one frame may
	// already be in flight.
	ASSERT_GE(keyframe_probe_wait(before + 2), before + 2);
	std::lock_guard<std::mutex> lock(probe_state.m);
	EXPECT_TRUE(probe_state.keyframes[before] || probe_state.keyframes[before + 1]);
	// With 8 s between key frames, none came without the request.
	for (size_t i = 1; i + 1 < before; i++)
		EXPECT_FALSE(probe_state.keyframes[i]) << i;
}

TEST_F(HostEncoder, KeyintSecSetsTheDistance)
{
	set_encoder("keyint_sec", 1, false); // 30 fps: every 30th frame
	ASSERT_TRUE(obs_output_start(output));
	ASSERT_GE(keyframe_probe_wait(75), 75u);
	std::lock_guard<std::mutex> lock(probe_state.m);
	std::vector<size_t> keys;
	for (size_t i = 0; i < probe_state.keyframes.size(); i++)
		if (probe_state.keyframes[i])
			keys.push_back(i);
	ASSERT_GE(keys.size(), 3u);
	EXPECT_EQ(keys[1] - keys[0], 30u);
	EXPECT_EQ(keys[2] - keys[1], 30u);
}

// What the module's send thread hands on: for each video packet, whether
// it is a key frame.
struct sent_video {
	std::mutex m;
	std::condition_variable cv;
	std::vector<bool> keyframes;
} sent;

int record_sent(const char *, int, encoder_packet *packet)
{
	if (packet->type == OBS_ENCODER_VIDEO) {
		std::lock_guard<std::mutex> lock(sent.m);
		sent.keyframes.push_back(packet->keyframe);
		sent.cv.notify_all();
	}
	return 0;
}

TEST_F(HostEncoder, TheOutputStartsAtAKeyFrameOfARunningEncoder)
{
	using feed_fn = int (*)(const char *, int, encoder_packet *);
	void (*set_feed)(feed_fn) = nullptr;
	ASSERT_TRUE(module_symbol("_Z20send_packet_set_feedPFiPKciP14encoder_packetE", set_feed));
	set_feed(record_sent);

	set_encoder("keyint_sec", 8, false);
	ASSERT_TRUE(obs_output_start(output));
	ASSERT_GE(keyframe_probe_wait(5), 5u); // the encoder is past its key frame
	ASSERT_TRUE(host_start_output());
	set_encoder("force_idr", 0, true);
	{
		std::unique_lock<std::mutex> lock(sent.m);
		ASSERT_TRUE(sent.cv.wait_for(lock, std::chrono::seconds(60),
					     [] { return sent.keyframes.size() >= 2; }));
		EXPECT_TRUE(sent.keyframes.front()) << "the first video packet sent is no key frame";
	}
	host_stop_output();
	set_feed(nullptr);
}

// The host changes the video once the module's output is inactive: by then
// no encoder of the output may still hold the video.
TEST_F(HostEncoder, AStoppedOutputLeavesTheVideoFree)
{
	for (int round = 0; round < 8; round++) {
		SCOPED_TRACE(round);
		ASSERT_TRUE(host_start_output());
		ASSERT_TRUE(obs_video_active());
		host_stop_output();
		for (int i = 0; i < 500 && obs_output_active(host_output()); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		ASSERT_FALSE(obs_output_active(host_output()));
		EXPECT_FALSE(obs_video_active()) << "an encoder still holds the video";
	}
}

} // namespace
