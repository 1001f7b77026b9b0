// An output on the test host's video encoder that records, for every video
// packet, whether it is a key frame, and when `record` is open, the packet's
// bytes (the encoder's Annex B stream).
#pragma once

#include "host.h"

#include <gtest/gtest.h>
#include <obs.h>

#include <stdio.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <condition_variable>
#include <mutex>
#include <vector>

struct keyframe_probe {
	std::mutex m;
	std::condition_variable cv;
	std::vector<bool> keyframes;
	FILE *record = nullptr;
	obs_output_t *output = nullptr;
};

extern keyframe_probe probe_state;

/* Registers the output type and creates one on the host's video encoder. */
obs_output_t *keyframe_probe_create(void);
/* Waits up to 60 s for `count` packets; the count seen. */
size_t keyframe_probe_wait(size_t count);

/* The test host with the module's output and a probe, for a whole suite;
 * the probe is stopped and cleared after each test. */
class KeyframeHost : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		char tmpl[] = "/tmp/tolva-keyframe-XXXXXX";
		root = mkdtemp(tmpl);
		host_options opts;
		opts.config_dir = (root / "plugin_config").string();
		opts.module_path = TOLVA_MODULE_PATH;
		opts.module_data = TOLVA_MODULE_DATA;
		ASSERT_TRUE(host_startup(opts));
		ASSERT_NE(host_create_output(opts), nullptr);
		output = keyframe_probe_create();
	}
	static void TearDownTestSuite()
	{
		obs_output_release(output);
		EXPECT_EQ(host_shutdown(), 0);
		std::filesystem::remove_all(root);
	}
	void TearDown() override
	{
		obs_output_stop(output);
		for (int i = 0; i < 500 && obs_output_active(output); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		std::lock_guard<std::mutex> lock(probe_state.m);
		probe_state.keyframes.clear();
	}
	static inline std::filesystem::path root;
	static inline obs_output_t *output;
};
