// The test host's H.264 encoder: a key-frame request makes the next packet a
// key frame, and keyint_sec sets the distance between key frames.
#include "host.h"

#include <gtest/gtest.h>
#include <obs-module.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// An output that only records whether each video packet is a key frame.
struct probe {
	std::mutex m;
	std::condition_variable cv;
	std::vector<bool> keyframes;
	obs_output_t *output;
} probe_state;

void *probe_create(obs_data_t *, obs_output_t *output)
{
	probe_state.output = output;
	return &probe_state;
}
void probe_destroy(void *) {}
bool probe_start(void *)
{
	if (!obs_output_can_begin_data_capture(probe_state.output, 0) ||
	    !obs_output_initialize_encoders(probe_state.output, 0))
		return false;
	return obs_output_begin_data_capture(probe_state.output, 0);
}
void probe_stop(void *, uint64_t)
{
	obs_output_end_data_capture(probe_state.output);
}
void probe_packet(void *, struct encoder_packet *pkt)
{
	if (!pkt || pkt->type != OBS_ENCODER_VIDEO)
		return;
	std::lock_guard<std::mutex> lock(probe_state.m);
	probe_state.keyframes.push_back(pkt->keyframe);
	probe_state.cv.notify_all();
}
const char *probe_name(void *)
{
	return "probe";
}

size_t wait_packets(size_t count)
{
	std::unique_lock<std::mutex> lock(probe_state.m);
	probe_state.cv.wait_for(lock, std::chrono::seconds(60),
				[&] { return probe_state.keyframes.size() >= count; });
	return probe_state.keyframes.size();
}

class HostEncoder : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		char tmpl[] = "/tmp/tolva-enc-XXXXXX";
		root = mkdtemp(tmpl);
		host_options opts;
		opts.config_dir = (root / "plugin_config").string();
		opts.module_path = TOLVA_MODULE_PATH;
		opts.module_data = TOLVA_MODULE_DATA;
		ASSERT_TRUE(host_startup(opts));
		ASSERT_NE(host_create_output(opts), nullptr);

		struct obs_output_info info = {};
		info.id = "tolva_probe_output";
		info.flags = OBS_OUTPUT_VIDEO | OBS_OUTPUT_ENCODED;
		info.get_name = probe_name;
		info.create = probe_create;
		info.destroy = probe_destroy;
		info.start = probe_start;
		info.stop = probe_stop;
		info.encoded_packet = probe_packet;
		obs_register_output(&info);
		output = obs_output_create("tolva_probe_output", "probe", nullptr, nullptr);
		obs_output_set_video_encoder(output, host_video_encoder());
	}
	static void TearDownTestSuite()
	{
		obs_output_release(output);
		EXPECT_EQ(host_shutdown(), 0);
		fs::remove_all(root);
	}
	void TearDown() override
	{
		obs_output_stop(output);
		for (int i = 0; i < 500 && obs_output_active(output); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		std::lock_guard<std::mutex> lock(probe_state.m);
		probe_state.keyframes.clear();
	}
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
	static inline fs::path root;
	static inline obs_output_t *output;
};

TEST_F(HostEncoder, ForcedIdrMakesTheNextPacketAKeyFrame)
{
	set_encoder("keyint_sec", 8, false);
	ASSERT_TRUE(obs_output_start(output));
	ASSERT_GE(wait_packets(5), 5u);
	size_t before;
	{
		std::lock_guard<std::mutex> lock(probe_state.m);
		EXPECT_TRUE(probe_state.keyframes.front()) << "the stream starts with a key frame";
		before = probe_state.keyframes.size();
	}
	set_encoder("force_idr", 0, true);
	// The request reaches the encoder between two frames: one frame may
	// already be in flight.
	ASSERT_GE(wait_packets(before + 2), before + 2);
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
	ASSERT_GE(wait_packets(75), 75u);
	std::lock_guard<std::mutex> lock(probe_state.m);
	std::vector<size_t> keys;
	for (size_t i = 0; i < probe_state.keyframes.size(); i++)
		if (probe_state.keyframes[i])
			keys.push_back(i);
	ASSERT_GE(keys.size(), 3u);
	EXPECT_EQ(keys[1] - keys[0], 30u);
	EXPECT_EQ(keys[2] - keys[1], 30u);
}

} // namespace
