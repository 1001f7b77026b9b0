// The output settings hook with the module in the test host: the host's keys
// reaching the module, the module's keys reaching the host, and a device
// pairing with the host's match code. The module's own functions are taken
// from the loaded module by their symbols.
#include "host.h"

#include "../unit/spawn_environment.h"
#include "../unit/test_text.h"
#include "../unit/test_wait.h"
#include "client_session.h"
#include "win.h"

#include <gtest/gtest.h>
#include <obs.h>

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>

#include <functional>
#include <thread>
#include <vector>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

extern char **environ;

namespace fs = std::filesystem;

namespace {

using test_text::hex;
using test_text::read_file;

// The loaded module's functions (C++ symbol names of the module's headers).
struct module_api {
	client_session *(*session_alloc)(const char *, uint32_t);
	void (*session_free)(client_session *);
	void (*session_reply_release)(client_session *);
	int (*http_handle_command)(client_session *);
	bool (*match_code_equals)(const char *);
	bool (*match_code_is_set)(void);
	const char *(*host_uuid_get)(void);
	void (*ice_port_range_get)(uint16_t *, uint16_t *);
	void (*notify_rtsp_client_count)(uint32_t, int);
	void (*notify_local_ip_change)(const char *);
	void (*notify_match_code_cleared)(void);

	bool load()
	{
		void *h = dlopen(TOLVA_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
		if (!h)
			return false;
		bool ok = take(h, "_Z13session_allocPKcj", session_alloc) &&
			  take(h, "_Z12session_freeP14client_session", session_free) &&
			  take(h, "_Z21session_reply_releaseP14client_session", session_reply_release) &&
			  take(h, "_Z19http_handle_commandP14client_session", http_handle_command) &&
			  take(h, "_Z17match_code_equalsPKc", match_code_equals) &&
			  take(h, "_Z17match_code_is_setv", match_code_is_set) &&
			  take(h, "_Z13host_uuid_getv", host_uuid_get) &&
			  take(h, "_Z18ice_port_range_getPtS_", ice_port_range_get) &&
			  take(h, "_Z24notify_rtsp_client_countji", notify_rtsp_client_count) &&
			  take(h, "_Z22notify_local_ip_changePKc", notify_local_ip_change) &&
			  take(h, "_Z25notify_match_code_clearedv", notify_match_code_cleared);
		dlclose(h);
		return ok;
	}
	template<class F> static bool take(void *h, const char *name, F &fn)
	{
		fn = (F)dlsym(h, name);
		return fn != nullptr;
	}
};

class SettingsHook : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		char tmpl[] = "/tmp/tolva-hook-XXXXXX";
		root = mkdtemp(tmpl);
		opts.config_dir = (root / "plugin_config").string();
		opts.module_path = TOLVA_MODULE_PATH;
		opts.module_data = TOLVA_MODULE_DATA;
		opts.uuid = "host-uuid-1";
		opts.match_code = "2468";
		opts.port_from = 48000;
		opts.port_to = 48010;
		started = host_startup(opts) && api.load() && host_create_output(opts);
	}
	static void TearDownTestSuite()
	{
		host_destroy_output();
		EXPECT_EQ(host_shutdown(), 0) << "libobs allocations leaked";
		fs::remove_all(root);
	}
	void SetUp() override
	{
		ASSERT_TRUE(started);
	}

	static obs_data_t *settings()
	{
		return obs_output_get_settings(host_output());
	}
	static bool get_bool(const char *key)
	{
		obs_data_t *s = settings();
		bool v = obs_data_get_bool(s, key);
		obs_data_release(s);
		return v;
	}
	static std::string get_string(const char *key)
	{
		obs_data_t *s = settings();
		std::string v = obs_data_get_string(s, key);
		obs_data_release(s);
		return v;
	}
	static std::pair<int, int> ports()
	{
		uint16_t from = 0, to = 0;
		api.ice_port_range_get(&from, &to);
		return {from, to};
	}
	// The host's user interface changing keys (the changed flag set).
	static void host_sets(const std::function<void(obs_data_t *)> &fill)
	{
		obs_data_t *d = obs_data_create();
		fill(d);
		host_update_output(d);
		obs_data_release(d);
	}
	static std::string request(client_session *s, const std::string &text)
	{
		memset(s->request, 0, sizeof(s->request));
		memcpy(s->request, text.data(), text.size());
		s->request_len = (uint32_t)text.size();
		EXPECT_EQ(api.http_handle_command(s), 0);
		std::string reply(s->reply_inline, s->reply_len);
		api.session_reply_release(s);
		return reply;
	}

	static inline fs::path root;
	static inline host_options opts;
	static inline module_api api;
	static inline bool started;
};

TEST_F(SettingsHook, HostKeysAtCreation)
{
	EXPECT_STREQ(api.host_uuid_get(), "host-uuid-1");
	EXPECT_TRUE(api.match_code_equals("2468"));
	EXPECT_EQ(ports(), std::make_pair(48000, 48010));
	EXPECT_FALSE(get_bool("setting_changed_from_ui")) << "the module resets the flag";
}

TEST_F(SettingsHook, UpdateWithoutTheFlagChangesNothing)
{
	int before = host_updated_count();
	obs_data_t *d = obs_data_create();
	obs_data_set_string(d, "match_code", "9999");
	obs_data_set_int(d, "port_from", 50000);
	obs_data_set_int(d, "port_to", 50010);
	obs_data_set_bool(d, "setting_changed_from_ui", false);
	obs_output_update(host_output(), d);
	obs_data_release(d);
	EXPECT_EQ(host_updated_count(), before + 1);
	EXPECT_TRUE(api.match_code_equals("2468"));
	EXPECT_EQ(ports(), std::make_pair(48000, 48010));

	// The keys stay in the settings: the next change of the host takes them.
	host_sets([](obs_data_t *d) {
		obs_data_set_string(d, "match_code", "2468");
		obs_data_set_int(d, "port_from", 48000);
		obs_data_set_int(d, "port_to", 48010);
	});
}

TEST_F(SettingsHook, PortRanges)
{
	struct {
		int from, to;
		std::pair<int, int> range;
	} cases[] = {
		{47000, 46000, {48000, 48010}}, {0, 100, {48000, 48010}},
		{100, 65535, {48000, 48010}},   {-1, 10, {48000, 48010}},
		{40000, 40000, {40000, 40000}}, {1, 65534, {1, 65534}},
		{0, 0, {1, 65534}},
	};
	for (const auto &c : cases) {
		host_sets([&](obs_data_t *d) {
			obs_data_set_int(d, "port_from", c.from);
			obs_data_set_int(d, "port_to", c.to);
		});
		EXPECT_EQ(ports(), c.range) << c.from << ".." << c.to;
		EXPECT_FALSE(get_bool("setting_changed_from_ui"));
	}
	host_sets([](obs_data_t *d) {
		obs_data_set_int(d, "port_from", 48000);
		obs_data_set_int(d, "port_to", 48010);
	});
}

TEST_F(SettingsHook, SecondUuidIsIgnored)
{
	host_sets([](obs_data_t *d) { obs_data_set_string(d, "uuid", "host-uuid-2"); });
	EXPECT_STREQ(api.host_uuid_get(), "host-uuid-1");
	client_session *s = api.session_alloc("enet", 0);
	ASSERT_NE(s, nullptr);
	EXPECT_NE(request(s, "/serverinfo").find("<uniqueid>host-uuid-1</uniqueid>"), std::string::npos);
	api.session_free(s);
}

// The stand-in launcher started from the folder the module takes the
// launcher from (this program's), recording to `record`; its pid.
pid_t start_launcher(const fs::path &record)
{
	const std::string path = fs::read_symlink("/proc/self/exe").parent_path() / "brivak-launcher";
	spawn_environment env({"TOLVA_LAUNCHER_RECORD=" + record.string()});
	char *argv[] = {(char *)path.c_str(), nullptr};
	pid_t pid = -1;
	if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, env.envp()) != 0)
		return -1;
	return pid;
}

// The player count reaching 0 with the changed flag asks the launcher to
// quit: its window gets the quit message; a count above 0 leaves it alone.
TEST_F(SettingsHook, ClientCountFlagIsTakenAndZeroClosesTheLauncher)
{
	const fs::path record = root / "launcher.txt";
	pid_t launcher = start_launcher(record);
	ASSERT_GT(launcher, 0);
	ASSERT_TRUE(eventually([&] { return read_file(record).find("ready") != std::string::npos; }))
		<< read_file(record);

	for (int count : {2, 0}) {
		obs_data_t *d = obs_data_create();
		obs_data_set_int(d, "rtsp_client_count", count);
		obs_data_set_bool(d, "rtsp_client_count_changed", true);
		obs_output_update(host_output(), d);
		obs_data_release(d);
		obs_data_t *s = settings();
		EXPECT_FALSE(obs_data_has_user_value(s, "rtsp_client_count_changed")) << count;
		obs_data_release(s);
		if (count > 0) {
			// A message of ours after the update: a quit message the
			// update posted comes before it, and the launcher ends
			// without taking ours.
			plat::window_info window;
			ASSERT_TRUE(eventually([&] {
				for (const plat::window_info &w : plat::win_list())
					if (w.pid == (uint32_t)launcher)
						return (window = w).id != 0;
				return false;
			})) << "the launcher's window is gone: " << read_file(record);
			ASSERT_TRUE(plat::win_post_message(window, 0x400, 7, 0));
			ASSERT_TRUE(eventually([&] {
				return read_file(record).find("message=0x400 7 0 window=mine\n") != std::string::npos;
			})) << "told to quit while players remain: " << read_file(record);
			EXPECT_EQ(read_file(record).find("message=0x523"), std::string::npos);
			EXPECT_EQ(waitpid(launcher, nullptr, WNOHANG), 0) << "the launcher ended";
		}
	}
	int status = 0;
	ASSERT_TRUE(eventually([&] { return waitpid(launcher, &status, WNOHANG) == launcher; }))
		<< "the launcher still runs: " << read_file(record);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	EXPECT_NE(read_file(record).find("message=0x523 0 0 window=mine\n"), std::string::npos)
		<< read_file(record);
}

// The module pushes its keys from several threads at once (a player's RTSP
// thread, the HTTP thread that pairs, the SIP thread that finds the local
// address). libobs applies an update to the output's settings without a
// lock, and the module's hook takes a key out of them: pushed at the same
// time, the settings' items were freed under another pusher, which corrupted
// the heap. Every push ends with the settings whole and the last values in.
TEST_F(SettingsHook, KeysPushedFromManyThreadsAtOnceKeepTheSettingsWhole)
{
	const int rounds = 20000;
	std::vector<std::thread> pushers;
	for (int t = 0; t < 2; t++)
		pushers.emplace_back([] {
			for (int i = 0; i < rounds; i++)
				api.notify_rtsp_client_count(0, i % 2 ? 1 : -1);
		});
	for (int t = 0; t < 2; t++)
		pushers.emplace_back([t] {
			// Addresses of changing length: the item is made anew.
			for (int i = 0; i < rounds; i++)
				api.notify_local_ip_change(
					(std::to_string(t) + std::string((size_t)(i % 13), '1') + ".0.0.1").c_str());
		});
	pushers.emplace_back([] {
		for (int i = 0; i < rounds; i++)
			api.notify_match_code_cleared();
	});
	for (std::thread &t : pushers)
		t.join();
	EXPECT_EQ(get_string("match_code"), "");
	EXPECT_FALSE(get_bool("rtsp_client_count_changed"));
	std::string ip = get_string("local_ip");
	EXPECT_EQ(ip.size(), 1 + (size_t)((rounds - 1) % 13) + 6) << ip;
}

TEST_F(SettingsHook, MatchCodePairsOneDevice)
{
	client_session *s = api.session_alloc("enet", 0);
	ASSERT_NE(s, nullptr);
	int before = host_updated_count();
	std::string name = hex(std::string("My\r\nPhone\x07\x1b"));
	EXPECT_EQ(request(s, "/pair?uniqueid=phone-1&devicename=" + name + "&salt=" + hex("2468")),
		  "<Root status_code='200' status_message='ok'><paired>1</paired></Root>");
	EXPECT_EQ(host_updated_count(), before + 1) << "the matched client is pushed once";
	EXPECT_EQ(get_string("matched_client_uuid"), "phone-1");
	EXPECT_EQ(get_string("matched_client_name"), "MyPhone") << "no control characters";
	EXPECT_EQ(get_string("match_code"), "");
	EXPECT_FALSE(api.match_code_is_set());

	fs::path ini = root / "plugin_config" / "win-tolva" / "paired.ini";
	EXPECT_NE(read_file(ini).find("uuid=phone-1"), std::string::npos);
	struct stat st;
	ASSERT_EQ(stat(ini.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);

	client_session *other = api.session_alloc("tcp", 0);
	EXPECT_NE(request(other, "/pair?uniqueid=phone-2&salt=" + hex("2468")).find("<paired>0</paired>"),
		  std::string::npos)
		<< "a code pairs one device";

	// A new code is kept for the next device, even while the first one
	// goes on making requests on its session.
	host_sets([](obs_data_t *d) { obs_data_set_string(d, "match_code", "1357"); });
	before = host_updated_count();
	request(s, "/serverinfo?uniqueid=phone-1");
	EXPECT_EQ(host_updated_count(), before);
	EXPECT_TRUE(api.match_code_equals("1357"));
	EXPECT_NE(request(other, "/pair?uniqueid=phone-2&salt=" + hex("1357")).find("<paired>1</paired>"),
		  std::string::npos);
	EXPECT_EQ(get_string("matched_client_uuid"), "phone-2");
	api.session_free(s);
	api.session_free(other);
}

} // namespace
