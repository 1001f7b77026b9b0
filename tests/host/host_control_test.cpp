// The control path in the module loaded by the test host: the local framed
// listener on TCP 47990, and an IDR request that makes the host's encoder
// send a key frame next.
#include "host.h"
#include "keyframe_probe.h"

#include "../unit/framed_test_util.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <obs-module.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>


namespace {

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

using HostControl = KeyframeHost;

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
	ASSERT_GE(keyframe_probe_wait(5), 5u);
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
	ASSERT_GE(keyframe_probe_wait(before + 2), before + 2);
	std::lock_guard<std::mutex> lock(probe_state.m);
	EXPECT_TRUE(probe_state.keyframes[before] || probe_state.keyframes[before + 1]);
	for (size_t i = 1; i + 1 < before; i++)
		EXPECT_FALSE(probe_state.keyframes[i]) << "no key frame without the request, " << i;
}

} // namespace
