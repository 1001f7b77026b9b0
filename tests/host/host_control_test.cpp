// The control path in the module loaded by the test host: the local framed
// listener on TCP 47990, and an IDR request that makes the host's encoder
// send a key frame next.
#include "host.h"

#include "../unit/framed_test_util.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <obs-module.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;

namespace {

// A second output on the host's video encoder that records key frames.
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
	return "control probe";
}

size_t wait_packets(size_t count)
{
	std::unique_lock<std::mutex> lock(probe_state.m);
	probe_state.cv.wait_for(lock, std::chrono::seconds(60),
				[&] { return probe_state.keyframes.size() >= count; });
	return probe_state.keyframes.size();
}

// The module's own control entry points, looked up in the loaded module.
struct control_entry {
	void *(*slot_get)(uint32_t) = nullptr;
	void (*handle)(void *, const uint8_t *, int32_t) = nullptr;
	bool find()
	{
		void *module = dlopen(TOLVA_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
		if (!module)
			return false;
		slot_get = (void *(*)(uint32_t))dlsym(module, "_Z16control_slot_getj");
		handle = (void (*)(void *, const uint8_t *, int32_t))dlsym(
			module, "_Z22control_handle_messageP12control_slotPKhi");
		dlclose(module);
		return slot_get && handle;
	}
};

class HostControl : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		char tmpl[] = "/tmp/tolva-control-XXXXXX";
		root = mkdtemp(tmpl);
		host_options opts;
		opts.config_dir = (root / "plugin_config").string();
		opts.module_path = TOLVA_MODULE_PATH;
		opts.module_data = TOLVA_MODULE_DATA;
		ASSERT_TRUE(host_startup(opts));
		ASSERT_NE(host_create_output(opts), nullptr);

		struct obs_output_info info = {};
		info.id = "tolva_control_probe";
		info.flags = OBS_OUTPUT_VIDEO | OBS_OUTPUT_ENCODED;
		info.get_name = probe_name;
		info.create = probe_create;
		info.destroy = probe_destroy;
		info.start = probe_start;
		info.stop = probe_stop;
		info.encoded_packet = probe_packet;
		obs_register_output(&info);
		output = obs_output_create("tolva_control_probe", "probe", nullptr, nullptr);
		obs_output_set_video_encoder(output, host_video_encoder());
	}
	static void TearDownTestSuite()
	{
		obs_output_stop(output);
		for (int i = 0; i < 500 && obs_output_active(output); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		obs_output_release(output);
		EXPECT_EQ(host_shutdown(), 0);
		fs::remove_all(root);
	}
	static inline fs::path root;
	static inline obs_output_t *output;
};

TEST_F(HostControl, LocalListenerOnPort47990)
{
	log_capture log;
	frame_client c;
	// The listener starts in its own thread.
	bool connected = false;
	for (int i = 0; i < 1000 && !connected; i++) {
		connected = c.connect_tcp(47990);
		if (!connected) {
			close(c.fd);
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
	}
	ASSERT_TRUE(connected);
	ASSERT_TRUE(c.send_frame(8193, 2, {}));
	EXPECT_TRUE(log.wait_for("rfc4571_frame size error(8193), discard"));
	EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(HostControl, IdrRequestMakesTheNextPacketAKeyFrame)
{
	control_entry control;
	ASSERT_TRUE(control.find()) << "the module exports its control entry points";
	obs_data_t *s = obs_data_create();
	obs_data_set_int(s, "keyint_sec", 8);
	obs_encoder_update(host_video_encoder(), s);
	obs_data_release(s);
	ASSERT_TRUE(obs_output_start(output));
	ASSERT_GE(wait_packets(5), 5u);
	size_t before;
	{
		std::lock_guard<std::mutex> lock(probe_state.m);
		before = probe_state.keyframes.size();
	}
	log_capture log;
	const uint8_t idr[] = {0x01, 0x03};
	control.handle(control.slot_get(0), idr, 2);
	EXPECT_TRUE(log.contains("Req IRF"));
	EXPECT_TRUE(log.contains("Apply IRF"));
	// One frame may already be in flight when the request arrives.
	ASSERT_GE(wait_packets(before + 2), before + 2);
	std::lock_guard<std::mutex> lock(probe_state.m);
	EXPECT_TRUE(probe_state.keyframes[before] || probe_state.keyframes[before + 1]);
	for (size_t i = 1; i + 1 < before; i++)
		EXPECT_FALSE(probe_state.keyframes[i]) << "no key frame without the request, " << i;
}

} // namespace
