// The module in the test host: load, register, the output's lifecycle, packets
// reaching the send thread, "updated", the procedures, and no leaks.
#include "host.h"

#include <gtest/gtest.h>
#include <obs.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

bool has_type(bool (*enum_types)(size_t, const char **), const char *id)
{
	const char *name = nullptr;
	for (size_t i = 0; enum_types(i, &name); i++)
		if (strcmp(name, id) == 0)
			return true;
	return false;
}

// Waits for the output's byte count, which only the send thread advances.
uint64_t wait_for_bytes(obs_output_t *output)
{
	for (int i = 0; i < 1000; i++) {
		uint64_t bytes = obs_output_get_total_bytes(output);
		if (bytes > 0)
			return bytes;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return 0;
}

// libobs ends data capture on a thread of its own after the stop.
bool wait_inactive(obs_output_t *output)
{
	for (int i = 0; i < 1000 && obs_output_active(output); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	return !obs_output_active(output);
}

TEST(HostSmoke, ModuleLifecycle)
{
	char tmpl[] = "/tmp/tolva-host-XXXXXX";
	fs::path root = mkdtemp(tmpl);
	host_options opts;
	opts.config_dir = (root / "plugin_config").string();
	opts.module_path = TOLVA_MODULE_PATH;
	opts.module_data = TOLVA_MODULE_DATA;
	opts.games = {{"game-one", "Game One:C#3A/games:game.exe::"}};

	ASSERT_TRUE(host_startup(opts));
	EXPECT_TRUE(has_type(obs_enum_output_types, "rtsp_output"));
	EXPECT_TRUE(has_type(obs_enum_service_types, "rtsp_common"));
	EXPECT_TRUE(fs::is_directory(root / "plugin_config" / "win-tolva"));

	obs_output_t *output = host_create_output(opts);
	ASSERT_NE(output, nullptr);
	EXPECT_TRUE(fs::exists(root / "plugin_config" / "win-tolva" / "config.ini"));

	// The service asked the encoder for its key-frame interval.
	obs_data_t *venc = obs_encoder_get_settings(host_video_encoder());
	EXPECT_EQ(obs_data_get_int(venc, "keyint_sec"), 8);
	obs_data_release(venc);

	for (int round = 0; round < 2; round++) {
		ASSERT_TRUE(host_start_output()) << "start " << round;
		EXPECT_GT(wait_for_bytes(output), 0u) << "no packet reached the send thread";
		host_stop_output();
		EXPECT_TRUE(wait_inactive(output));
	}
	// The counters restart at every start.
	ASSERT_TRUE(host_start_output());
	EXPECT_GT(wait_for_bytes(output), 0u);
	host_stop_output();
	EXPECT_TRUE(wait_inactive(output));

	// A second output is refused while the first is live.
	obs_output_t *second = obs_output_create("rtsp_output", "second", nullptr, nullptr);
	if (second) {
		obs_data_t *keys = obs_data_create();
		obs_output_update(second, keys);
		obs_data_release(keys);
		EXPECT_EQ(obs_output_get_total_bytes(second), 0u);
		EXPECT_FALSE(obs_output_start(second));
		obs_output_release(second);
	}

	int before = host_updated_count();
	obs_data_t *keys = obs_data_create();
	obs_data_set_string(keys, "match_code", "1234");
	host_update_output(keys);
	obs_data_release(keys);
	EXPECT_EQ(host_updated_count(), before + 1);

	proc_handler_t *ph = obs_output_get_proc_handler(output);
	calldata_t cd = {0};
	EXPECT_TRUE(proc_handler_call(ph, "kill_all_process", &cd));
	calldata_set_bool(&cd, "all_user", true);
	EXPECT_TRUE(proc_handler_call(ph, "kill_all_process", &cd));
	calldata_set_string(&cd, "hash_name", "game-one");
	EXPECT_TRUE(proc_handler_call(ph, "restart_process", &cd));
	calldata_free(&cd);

	host_destroy_output();
	EXPECT_EQ(host_shutdown(), 0) << "libobs allocations leaked";
	fs::remove_all(root);
}

} // namespace
