// Games through the test host's scenes: the list and its launch files,
// launching directly, through the launcher and the sandbox, clean-up scopes,
// and the launcher's windows under Xvfb.
#include "game_launch.h"
#include "../unit/process_counts.h"
#include "../unit/test_wait.h"
#include "host_fixtures.h"
#include "game_list.h"
#include "host.h"
#include "client_session.h"
#include "http_command.h"
#include "launch_file.h"
#include "proc.h"
#include "process_cleanup.h"
#include "process_kill.h"
#include "process_start.h"
#include "../unit/process_counts.h"
#include "secure_mode.h"
#include "service_client.h"

#include <gtest/gtest.h>
#include <obs-module.h>
#include <util/dstr.h>

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <signal.h>
#include <spawn.h>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern "C" void obs_module_set_pointer(obs_module_t *module);

namespace fs = std::filesystem;

namespace {

fs::path root;

const char *const scene_names[] = {"g-one",     "g-two",    "g-short",  "g-blank",
				   "g-store",   "g-sbx",    "g-xml",    "g-missing",
				   "g-noexec",  "g-folder", "g-fails",  "a/b"};

std::string slurp(const fs::path &p)
{
	std::ifstream in(p);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

game_info entry(const char *hash)
{
	game_info g;
	memset(&g, 0, sizeof g);
	EXPECT_TRUE(game_list_get(hash, &g)) << hash;
	return g;
}

std::string game_file(const char *folder, const char *name, bool executable = true)
{
	fs::create_directories(root / folder);
	fs::path p = root / folder / name;
	fs::copy_file(TOLVA_FAKE_GAME, p, fs::copy_options::overwrite_existing);
	if (!executable)
		fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
	return p.string();
}

std::string icon_hash_of(const char *text)
{
	gchar *md5 = g_compute_checksum_for_string(G_CHECKSUM_MD5, text, -1);
	std::string s = md5;
	g_free(md5);
	return s;
}

void add_all_scenes()
{
	for (const char *name : scene_names) {
		obs_scene_t *scene = obs_get_scene_by_name(name);
		ASSERT_NE(scene, nullptr) << name;
		add_game_info_by_scene(scene);
		obs_scene_release(scene);
	}
}

// The state a launch thread leaves behind once it has run.
bool settled(const char *hash)
{
	game_info g;
	return game_list_get(hash, &g) && g.launch_state != GAME_LAUNCH_LAUNCHING;
}

std::string launcher_path()
{
	return host_app_folder() + "/" LAUNCHER_EXE_NAME;
}

// A device paired for good.
bool add_member(const char *uuid)
{
	paired_host member;
	memset(&member, 0, sizeof member);
	snprintf(member.uuid, sizeof member.uuid, "%s", uuid);
	member.add_time = paired_hosts_now();
	member.duration = -1;
	member.membership = 2;
	return paired_host_add(&member, false);
}

// One HTTP-style request on the session; its reply.
std::string request(client_session *s, const std::string &text)
{
	memset(s->request, 0, sizeof s->request);
	memcpy(s->request, text.data(), text.size());
	s->request_len = (uint32_t)text.size();
	EXPECT_EQ(http_handle_command(s), 0) << text;
	std::string reply(s->reply_heap ? (const char *)s->reply_heap : s->reply_inline, s->reply_len);
	session_reply_release(s);
	return reply;
}

class Games : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		char tmpl[] = "/tmp/games-host-XXXXXX";
		root = mkdtemp(tmpl);
		fs::permissions(root, fs::perms::owner_all | fs::perms::group_read |
					      fs::perms::group_exec | fs::perms::others_read |
					      fs::perms::others_exec);
		setenv("XDG_CONFIG_HOME", (root / "xdg").c_str(), 1);
		setenv("TOLVA_LAUNCHER_RECORD", (root / "launcher.txt").c_str(), 1);
		fs::path icons = root / "xdg/brivak/cache/icons";
		fs::create_directories(icons);
		std::ofstream(icons / "g-one.png") << "abc";
		std::ofstream(icons / "g-store.png") << "xyz";
		std::ofstream(icons / "g-two.png"); // empty: no hash

		std::string g1 = game_file("g1", "game.exe");
		game_file("g2", "game.exe");
		game_file("store", "game.exe");
		game_file("store", "store.exe");
		game_file("sbx", "sbx.exe");
		game_file("bin", "sandbox.exe");
		game_file("noexec", "game.exe", false);
		fs::create_directories(root / "folder/game.exe");
		fs::create_directories(root / "fails");
		std::ofstream(root / "fails/game.exe") << "#!/bin/sh\nexit 1\n";
		fs::permissions(root / "fails/game.exe", fs::perms::owner_all);

		fs::create_directories(root / "plugin_config/win-tolva");
		std::ofstream(root / "plugin_config/win-tolva/config.ini")
			<< "[device]\nmulti_seat=1\n[sandboxie]\nenable_sandboxie=1\n"
			<< "sandboxie_cmdline=" << (root / "bin/sandbox.exe").string() << " --record "
			<< (root / "sandbox.txt").string() << " --exit\n";

		host_options opts;
		opts.config_dir = (root / "plugin_config").string();
		opts.module_path = TOLVA_MODULE_PATH;
		opts.module_data = TOLVA_MODULE_DATA;
		std::string r = root.string();
		opts.games = {
			{"g-one", "One#3AA:" + r + "/g1:game.exe"},
			{"g-two", "Two:" + r + "/g2:game.exe"},
			{"g-short", "Short:onlytwo"},
			{"g-blank", ""},
			{"g-store", "Store:" + r + "/store:game.exe:" + r + "/store/store.exe --run 5:extra.exe;x2.exe"},
			{"g-sbx", "Sbx:" + r + "/sbx:sbx.exe"},
			{"g-xml", "A&B <\"c'>:" + r + "/g1:game.exe"},
			{"g-missing", "Missing:" + r + "/none:game.exe"},
			{"g-noexec", "NoExec:" + r + "/noexec:game.exe"},
			{"g-folder", "Folder:" + r + "/folder:game.exe"},
			{"g-fails", "Fails:" + r + "/fails:game.exe"},
			{"a/b", "Slash:" + r + "/g1:game.exe"},
		};
		opts.privacy_games = {"g-two"};
		opts.sandboxie_games = {"g-sbx"};
		ASSERT_TRUE(host_startup(opts));
		// This test's copy of the module code works on the host's scenes with
		// the loaded module's configuration folder.
		obs_module_set_pointer(obs_get_module("win-tolva"));
		game_session_init();
		add_all_scenes();
	}

	static void TearDownTestSuite()
	{
		kill_all_process(KILL_SCOPE_ALL_USERS);
		game_session_cleanup();
		host_shutdown();
		fs::remove_all(root);
	}

	void SetUp() override { kill_all_process(KILL_SCOPE_ALL_USERS); }
};

TEST_F(Games, ListFromScenes)
{
	// "a/b" is no file name; the others are entries, two of them without a game.
	EXPECT_EQ(game_list_count(), 11u);
	game_info one = entry("g-one");
	EXPECT_STREQ(one.name, "One:A");
	EXPECT_STREQ(one.exe_path, (root / "g1/game.exe").c_str());
	EXPECT_STREQ(one.exe_name, "game.exe");
	EXPECT_STREQ(one.work_dir, (root / "g1").c_str());
	EXPECT_STREQ(one.ini_path, "launcher/g-one.ini");
	EXPECT_EQ(one.capture_kind, (uint32_t)GAME_CAPTURE_GAME);
	EXPECT_EQ(one.icon_hash, icon_hash_of("abc"));
	EXPECT_FALSE(one.privacy);
	EXPECT_TRUE(entry("g-two").privacy);
	EXPECT_STREQ(entry("g-two").icon_hash, "");
	EXPECT_TRUE(entry("g-sbx").sandboxie);
	game_info store = entry("g-store");
	EXPECT_STREQ(store.launcher_cmd, (root.string() + "/store/store.exe --run 5").c_str());
	EXPECT_STREQ(store.extra_exe_name, "extra.exe;x2.exe");

	// Scenes without a game share hash "0" and its launch file; the later wins.
	int zero = 0;
	std::vector<std::string> names;
	game_list_foreach(
		[](void *p, const char *escaped, game_info *e) {
			auto *v = (std::vector<std::string> *)p;
			v->push_back(std::string(e->hash_name) + "=" + escaped);
		},
		&names);
	for (const std::string &n : names)
		zero += n.rfind("0=", 0) == 0;
	EXPECT_EQ(zero, 2);
	EXPECT_NE(std::find(names.begin(), names.end(), "g-xml=A&amp;B &lt;&quot;c&apos;&gt;"),
		  names.end());
	fs::path cfg = root / "plugin_config/win-tolva/launcher";
	EXPECT_NE(slurp(cfg / "0.ini").find("name=\"g-blank\""), std::string::npos);

	std::string ini = slurp(cfg / "g-one.ini");
	std::string expect = "[info]\nname=\"One:A\"\nappid=\"g-one\"\nicon_hash=\"" +
			     icon_hash_of("abc") + "\"\nicon_path=\"" + root.string() +
			     "/xdg/brivak/cache/icons/g-one.png\"\nexe_path=\"" + root.string() +
			     "/g1/game.exe\"\nlauncher_cmd=\"\"\nprivacy=false\nsandboxie=false\n";
	EXPECT_EQ(ini, expect);

	// An entry is added once per scene.
	obs_scene_t *scene = obs_get_scene_by_name("g-one");
	EXPECT_FALSE(add_game_info_by_scene(scene));
	obs_scene_release(scene);

	char path[GAME_FIELD_MAX] = "untouched";
	game_icon_path("nope", path);
	EXPECT_STREQ(path, "untouched");
	game_icon_path("g-one", path);
	EXPECT_EQ(std::string(path), root.string() + "/xdg/brivak/cache/icons/g-one.png");
}

TEST_F(Games, SceneOrderAndIconHashes)
{
	auto order = [](std::initializer_list<const char *> wanted) {
		obs_data_t *settings = obs_data_create();
		obs_data_array_t *arr = obs_data_array_create();
		for (const char *n : wanted) {
			obs_data_t *item = obs_data_create();
			obs_data_set_string(item, "name", n);
			obs_data_array_push_back(arr, item);
			obs_data_release(item);
		}
		obs_data_set_array(settings, "scene_order", arr);
		obs_data_array_release(arr);
		apply_scene_order(settings);
		EXPECT_FALSE(obs_data_has_user_value(settings, "scene_order"));
		obs_data_release(settings);
	};
	auto hashes = [] {
		std::vector<std::string> v;
		game_list_foreach([](void *p, const char *, game_info *e) {
			((std::vector<std::string> *)p)->push_back(e->hash_name);
		}, &v);
		return v;
	};
	std::vector<std::string> before = hashes();
	ASSERT_EQ(before[0], "g-one");
	ASSERT_EQ(before[1], "g-two");
	// Unknown names change nothing; a name given twice ends at its later place.
	order({"Two", "unknown", "One:A", "Two"});
	std::vector<std::string> after = hashes();
	EXPECT_EQ(after[0], before[3]);
	EXPECT_EQ(after[1], before[2]);
	EXPECT_EQ(after[2], "g-one");
	EXPECT_EQ(after[3], "g-two");
	order({"One:A", "Two"});
	EXPECT_EQ(hashes()[0], "g-one");
	EXPECT_EQ(hashes()[1], "g-two");

	// A settings object without the array is left alone.
	obs_data_t *plain = obs_data_create();
	obs_data_set_string(plain, "scene_order", "not an array");
	apply_scene_order(plain);
	EXPECT_TRUE(obs_data_has_user_value(plain, "scene_order"));
	obs_data_release(plain);

	dstr joined = {};
	game_list_icon_hashes(&joined);
	std::string expect;
	std::vector<std::string> parts;
	game_list_foreach([](void *p, const char *, game_info *e) {
		((std::vector<std::string> *)p)->push_back(e->icon_hash);
	}, &parts);
	for (size_t i = 0; i < parts.size(); i++)
		expect += parts[i] + (i + 1 < parts.size() ? "|" : "");
	EXPECT_EQ(std::string(joined.array), expect);
	EXPECT_EQ(expect.rfind(icon_hash_of("abc") + "||", 0), 0u) << expect; // g-one, g-two (none), ...
	dstr_free(&joined);
}

// The service's game data for g-one: cloud saves, hidden, database id 7.
void apply_game_one_data()
{
	obs_data_t *item = obs_data_create();
	obs_data_set_string(item, "icon_hash", icon_hash_of("abc").c_str());
	obs_data_set_bool(item, "cloud_save_enabled", true);
	obs_data_set_bool(item, "hidden", true);
	obs_data_set_int(item, "gamedb_id", 7);
	obs_data_set_int(item, "id", 7);
	obs_data_set_string(item, "cloud_save_path", "saves/one");
	obs_data_set_string(item, "launcher_cmd_overide", "|x.exe");
	game_list_apply_gamedb(item, launcher_ini_write_gamedb);
	obs_data_release(item);
}

TEST_F(Games, GameDataSurvivesARestart)
{
	apply_game_one_data();
	game_list_apply_gamedb(nullptr, launcher_ini_write_gamedb); // no live output: nothing

	game_info one = entry("g-one");
	EXPECT_TRUE(one.cloud_save_supported);
	EXPECT_TRUE(one.hidden);
	EXPECT_EQ(one.gamedb_id, 7);
	EXPECT_STREQ(one.launcher_cmd_overide, "");
	EXPECT_STREQ(one.extra_exe_name, "x.exe");
	EXPECT_FALSE(entry("g-store").cloud_save_supported);

	// The host restarts: the list is rebuilt from the scenes and the launch files.
	game_session_cleanup();
	EXPECT_EQ(game_list_count(), 0u);
	add_all_scenes();
	one = entry("g-one");
	EXPECT_TRUE(one.cloud_save_supported);
	EXPECT_TRUE(one.hidden);
	EXPECT_EQ(one.gamedb_id, 7);
	std::string ini = slurp(root / "plugin_config/win-tolva/launcher/g-one.ini");
	EXPECT_NE(ini.find("cloud_dir=\"saves/one\""), std::string::npos) << ini;
	EXPECT_NE(ini.find("name=\"One:A\""), std::string::npos) << ini;
}

TEST_F(Games, LaunchesDirectlyOnceAndShowsTheScene)
{
	std::string exe = (root / "g1/game.exe").string();
	char icon[GAME_FIELD_MAX] = "";
	launch_game("g-one", nullptr, icon, nullptr);
	EXPECT_EQ(std::string(icon), icon_hash_of("abc"));
	ASSERT_TRUE(eventually([] { return settled("g-one"); }));
	game_info one = entry("g-one");
	EXPECT_EQ(one.launch_state, (uint32_t)GAME_LAUNCH_LAUNCHED);
	ASSERT_NE(one.pid, 0u);
	EXPECT_EQ(running(exe), std::vector<uint32_t>{one.pid});

	obs_source_t *current = obs_get_output_source(0);
	EXPECT_STREQ(obs_source_get_name(current), "g-one");
	obs_source_release(current);

	// Already running: nothing new starts.
	launch_game("g-one", nullptr, icon, nullptr);
	ASSERT_TRUE(eventually([] { return settled("g-one"); }));
	EXPECT_EQ(entry("g-one").pid, one.pid);
	EXPECT_EQ(running(exe), std::vector<uint32_t>{one.pid});

	// Unknown games change nothing.
	char untouched[GAME_FIELD_MAX] = "keep";
	launch_game("nope", nullptr, untouched, nullptr);
	EXPECT_STREQ(untouched, "keep");
	EXPECT_TRUE(restart_process("nope"));
}

// A player's /launch of a game that cannot start is answered as failed and
// prepares nothing; a program that starts and then fails is a started game.
TEST_F(Games, LaunchOfAGameThatCannotStart)
{
	ASSERT_TRUE(add_member("launch-member"));
	add_guest("tok-launch");
	client_session *s = session_alloc("enet", 0);
	ASSERT_NE(s, nullptr);
	auto launch = [s](const std::string &hash) {
		return request(s, "/launch?uniqueid=launch-member&appid=" + hash);
	};
	const std::string failed =
		"<Root status_code='404' status_message='fail'><gamesession>-1</gamesession></Root>";
	const std::string started =
		"<Root status_code='200' status_message='ok'><gamesession>1</gamesession></Root>";
	const struct {
		const char *hash;
		bool starts;
		int error_reports; // the guest's path_error reports after the launch
	} cases[] = {
		{"g-noexec", false, 0},
		{"g-folder", false, 0},
		{"g-missing", false, 1}, // a missing program is also the service's path error
		{"g-fails", true, 1},
	};
	obs_source_t *shown = obs_get_output_source(0);
	for (const auto &c : cases) {
		EXPECT_EQ(launch(c.hash), c.starts ? started : failed) << c.hash;
		if (c.starts) {
			EXPECT_TRUE(eventually([&] { return settled(c.hash); })) << c.hash;
			EXPECT_EQ(entry(c.hash).launch_state, (uint32_t)GAME_LAUNCH_LAUNCHED) << c.hash;
		} else {
			// Nothing prepared: the picture and the game's state are as before.
			obs_source_t *now = obs_get_output_source(0);
			EXPECT_EQ(now, shown) << c.hash;
			obs_source_release(now);
			EXPECT_EQ(entry(c.hash).launch_state, (uint32_t)GAME_LAUNCH_IDLE) << c.hash;
			// The next launch is answered the same, not left pending.
			EXPECT_EQ(launch(c.hash), failed) << c.hash;
		}
		EXPECT_EQ(error_reports("tok-launch"), c.error_reports) << c.hash;
	}
	obs_source_release(shown);
	session_free(s);
	paired_hosts_reset();

	// The output procedure's start still tells a missing program.
	EXPECT_FALSE(restart_process("g-missing"));
	EXPECT_TRUE(restart_process("g-noexec"));
	EXPECT_EQ(entry("g-noexec").launch_state, (uint32_t)GAME_LAUNCH_IDLE);
}

// A stranger's /launch (no id, an empty one, one paired to nothing, a
// guest's whose time is over) is refused as it always was, for the host's
// games and the desktop too, and prepares nothing: no scene, no launch, no
// launcher, no guest's visit.
TEST_F(Games, AStrangersLaunchPreparesNothing)
{
	paired_host gone;
	memset(&gone, 0, sizeof gone);
	snprintf(gone.uuid, sizeof gone.uuid, "%s", "gone-guest");
	gone.add_time = paired_hosts_now() - 7200;
	gone.duration = 3600;
	ASSERT_TRUE(paired_host_add(&gone, false));
	apply_game_one_data();
	fs::path rec = root / "launcher.txt";
	fs::remove(rec);
	const std::string refused =
		"<Root status_code='404' status_message='fail'><gamesession>-1</gamesession></Root>";
	obs_source_t *shown = obs_get_output_source(0);
	for (const char *who : {"", "uniqueid=&", "uniqueid=stranger-g&", "uniqueid=gone-guest&"}) {
		for (const char *appid : {"g-one", "g-two", "g-sbx", "0", "nope", ""}) {
			SCOPED_TRACE(std::string(who) + "appid=" + appid);
			client_session *s = session_alloc("enet", 0);
			ASSERT_NE(s, nullptr);
			EXPECT_EQ(request(s, std::string("/launch?") + who + "appid=" + appid), refused);
			EXPECT_FALSE(s->paired);
			EXPECT_FALSE(s->time_limited);
			session_free(s);
			// A launch begun would be LAUNCHING by the time of the answer.
			for (const char *game : {"g-one", "g-two", "g-sbx"})
				EXPECT_EQ(entry(game).launch_state, (uint32_t)GAME_LAUNCH_IDLE) << game;
			obs_source_t *now = obs_get_output_source(0);
			EXPECT_EQ(now, shown);
			obs_source_release(now);
		}
	}
	obs_source_release(shown);
	EXPECT_FALSE(is_secure_mode());
	EXPECT_TRUE(running((root / "g1/game.exe").string()).empty());
	EXPECT_TRUE(running((root / "g2/game.exe").string()).empty());
	EXPECT_TRUE(running(launcher_path()).empty());
	EXPECT_FALSE(fs::exists(rec)) << "the launcher started: " << slurp(rec);
	paired_hosts_reset();
}

TEST_F(Games, LaunchesThroughTheLauncherWithTheToken)
{
	fs::path rec = root / "launcher.txt";
	// A launcher already running from the same path is ended first.
	uint32_t old = plat::proc_spawn({launcher_path()}, root.string(), "");
	ASSERT_NE(old, 0u);
	ASSERT_TRUE(eventually([&] { return slurp(rec).find("ready") != std::string::npos; }));
	fs::remove(rec);

	apply_game_one_data();
	ASSERT_TRUE(entry("g-one").cloud_save_supported);
	char icon[GAME_FIELD_MAX];
	launch_game("g-one", "tok-123_ABC=", icon, nullptr);
	ASSERT_TRUE(eventually([] { return settled("g-one"); }));
	EXPECT_EQ(entry("g-one").launch_state, (uint32_t)GAME_LAUNCH_LAUNCHED);
	EXPECT_EQ(entry("g-one").pid, 0u);
	ASSERT_TRUE(eventually([&] { return slurp(rec).find("ready") != std::string::npos; }));
	EXPECT_TRUE(plat::proc_wait_ended(old, 5000));
	std::string expect = "arg=" + launcher_path() + "\narg=" + root.string() +
			     "/plugin_config/win-tolva/launcher/g-one.ini\narg=tok-123_ABC=\ncwd=" +
			     host_app_folder() + "\ndisplay=" + getenv("DISPLAY") + "\nready\n";
	EXPECT_EQ(slurp(rec), expect);
	for (uint32_t pid : running(launcher_path()))
		plat::proc_terminate(pid);

	// A token that could be read as more than one argument starts nothing.
	kill_all_process(0);
	fs::remove(rec);
	launch_game("g-one", "tok \"x\" --evil", icon, nullptr);
	ASSERT_TRUE(eventually([] { return settled("g-one"); }));
	EXPECT_EQ(entry("g-one").launch_state, (uint32_t)GAME_LAUNCH_IDLE);
	EXPECT_FALSE(fs::exists(rec));

	// A token for a game without cloud saves starts the game itself.
	launch_game("g-two", "tok-123", icon, nullptr);
	ASSERT_TRUE(eventually([] { return settled("g-two"); }));
	EXPECT_NE(entry("g-two").pid, 0u);
	EXPECT_EQ(running((root / "g2/game.exe").string()).size(), 1u);
	EXPECT_FALSE(fs::exists(rec));
}

// Where the test holds a launch through the launcher when the player's
// /cancel comes: the launch thread before it has run (so before the launcher
// exists), the launcher before its message channel and window exist, and the
// launcher counting down with its window shown.
enum class held_at { launch_thread, launcher_start, count_down };

// Launch threads wait here until the test lets them go.
struct launch_gate {
	std::mutex m;
	std::condition_variable cv;
	bool reached = false, open = false, finished = false;

	static launch_gate &get()
	{
		static launch_gate gate;
		return gate;
	}
	static void observe(const char *, bool done)
	{
		launch_gate &g = get();
		std::unique_lock<std::mutex> lock(g.m);
		if (done) {
			g.finished = true;
		} else {
			g.reached = true;
			g.cv.notify_all();
			g.cv.wait(lock, [&] { return g.open; });
		}
		g.cv.notify_all();
	}
	template <typename F> bool wait_for(F f)
	{
		std::unique_lock<std::mutex> lock(m);
		return cv.wait_for(lock, std::chrono::seconds(60), f);
	}
	void release()
	{
		std::lock_guard<std::mutex> lock(m);
		open = true;
		cv.notify_all();
	}
};

// A line to the held launcher fixture, once it waits for one.
bool release_launcher(const fs::path &fifo)
{
	int fd = -1;
	if (!eventually([&] { return (fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }))
		return false;
	bool ok = write(fd, "go\n", 3) == 3;
	close(fd);
	return ok;
}

// Child processes of this process still there (zombies included).
size_t children_of_this_process()
{
	size_t n = 0;
	for (const auto &task : fs::directory_iterator("/proc/self/task")) {
		std::istringstream pids(slurp(task.path() / "children"));
		for (std::string pid; pids >> pid;)
			n++;
	}
	return n;
}

// What this process holds (threads, descriptors) once its children have
// ended and been reaped (each has a thread that reaps it) and the service
// client's requests have ended (each to the unreachable web host, retried
// after a second): the stop waits for them, and the client takes requests
// again at once. False while a child is left.
struct held {
	size_t threads = 0, descriptors = 0;
};
bool at_rest(held *out)
{
	if (children_of_this_process() != 0)
		return false;
	service_client_stop();
	service_client_resume();
	*out = {proc_entries("/proc/self/task"), proc_entries("/proc/self/fd")};
	return true;
}

// A /cancel answered "ok" leaves nothing that will start the game, wherever
// the launch is when it comes; without it the same launch starts the game.
TEST_F(Games, ACancelledLaunchThroughTheLauncherStartsNothing)
{
	ASSERT_TRUE(add_member("cancel-member"));
	client_session *s = session_alloc("enet", 0);
	ASSERT_NE(s, nullptr);
	auto cancel = [s] { return request(s, "/cancel?uniqueid=cancel-member"); };
	apply_game_one_data();
	fs::path rec = root / "launcher.txt", fifo = root / "launcher.fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	std::string game = (root / "g1/game.exe").string();
	setenv("TOLVA_LAUNCHER_HOLD", fifo.c_str(), 1);
	setenv("TOLVA_LAUNCHER_GAME", game.c_str(), 1);

	const struct {
		held_at at;
		bool cancel;
	} cases[] = {
		{held_at::launch_thread, true}, {held_at::launcher_start, true},
		{held_at::count_down, true},    {held_at::launch_thread, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "held at " << (int)c.at << (c.cancel ? ", cancelled" : ""));
		fs::remove(rec);
		// What this process holds before the launch, to be held again
		// once the case has settled: no thread or descriptor is left.
		held before;
		ASSERT_TRUE(eventually([&] { return at_rest(&before); }));
		launch_gate &gate = launch_gate::get();
		{
			std::lock_guard<std::mutex> lock(gate.m);
			gate.reached = gate.open = gate.finished = false;
		}
		game_launch_observe_for_test(launch_gate::observe);
		char icon[GAME_FIELD_MAX];
		ASSERT_TRUE(launch_game("g-one", "tok-cancel", icon, nullptr));
		ASSERT_TRUE(gate.wait_for([&] { return gate.reached; }));
		if (c.at != held_at::launch_thread) {
			gate.release();
			ASSERT_TRUE(gate.wait_for([&] { return gate.finished; }));
			ASSERT_EQ(running(launcher_path()).size(), 1u);
			ASSERT_TRUE(eventually([&] { return slurp(rec).find("held\n") != std::string::npos; }));
			if (c.at == held_at::count_down) {
				ASSERT_TRUE(release_launcher(fifo));
				ASSERT_TRUE(eventually([&] { return slurp(rec).find("ready\n") != std::string::npos; }));
			}
		}
		if (c.cancel)
			EXPECT_EQ(cancel(), "<Root status_code='200' status_message='ok'></Root>");
		if (c.at == held_at::launch_thread) {
			gate.release();
			ASSERT_TRUE(gate.wait_for([&] { return gate.finished; }));
		}
		game_launch_observe_for_test(nullptr);

		if (c.cancel) {
			// Nothing is left that could start the game: no launcher,
			// or one that took the quit message while counting down.
			if (c.at == held_at::count_down) {
				EXPECT_TRUE(eventually([&] { return running(launcher_path()).empty(); }));
				EXPECT_NE(slurp(rec).find("message=0x523\n"), std::string::npos) << slurp(rec);
			}
			EXPECT_TRUE(running(launcher_path()).empty());
			if (c.at == held_at::launch_thread)
				EXPECT_FALSE(fs::exists(rec)) << "the launcher started: " << slurp(rec);
			EXPECT_EQ(slurp(rec).find("game="), std::string::npos) << slurp(rec);
			EXPECT_TRUE(running(game).empty());
			EXPECT_EQ(entry("g-one").launch_state, (uint32_t)GAME_LAUNCH_IDLE);
		} else {
			// Without the cancel the launcher starts and, at the end of its
			// count-down, so does the game.
			ASSERT_TRUE(eventually([&] { return slurp(rec).find("held\n") != std::string::npos; }));
			ASSERT_TRUE(release_launcher(fifo));
			ASSERT_TRUE(eventually([&] { return slurp(rec).find("ready\n") != std::string::npos; }));
			ASSERT_TRUE(release_launcher(fifo));
			EXPECT_TRUE(eventually([&] { return running(game).size() == 1; })) << slurp(rec);
			EXPECT_EQ(entry("g-one").launch_state, (uint32_t)GAME_LAUNCH_LAUNCHED);
			close_launcher_windows();
			EXPECT_TRUE(eventually([&] { return running(launcher_path()).empty(); }));
		}
		kill_all_process(0);
		held after;
		EXPECT_TRUE(eventually([&] {
			return at_rest(&after) && after.threads <= before.threads &&
			       after.descriptors <= before.descriptors;
		})) << "threads " << after.threads << " (before: " << before.threads << "), descriptors "
		    << after.descriptors << " (before: " << before.descriptors << ")";
	}
	unsetenv("TOLVA_LAUNCHER_HOLD");
	unsetenv("TOLVA_LAUNCHER_GAME");
	fs::remove(fifo);
	session_free(s);
	paired_hosts_reset();
}

// A /cancel in the same instant as the launcher's last count-down tick: the
// count-down ends exactly when the quit message waits on the launcher's
// channel, not yet taken. Taken first, the launcher starts nothing; when the
// tick starts the game first, the game is ended by the time /cancel answers
// "ok". Either way no game runs after the answer.
TEST_F(Games, ACancelAtTheCountDownsLastTickLeavesNoGame)
{
	ASSERT_TRUE(add_member("tick-member"));
	client_session *s = session_alloc("enet", 0);
	ASSERT_NE(s, nullptr);
	apply_game_one_data();
	fs::path rec = root / "launcher.txt", fifo = root / "launcher-tick.fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	std::string game = (root / "g1/game.exe").string();
	setenv("TOLVA_LAUNCHER_HOLD", fifo.c_str(), 1);
	setenv("TOLVA_LAUNCHER_GAME", game.c_str(), 1);

	const struct {
		const char *tick;
		bool game_started;
	} cases[] = {{"quit-first", false}, {"start-first", true}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.tick);
		setenv("TOLVA_LAUNCHER_TICK", c.tick, 1);
		fs::remove(rec);
		char icon[GAME_FIELD_MAX];
		ASSERT_TRUE(launch_game("g-one", "tok-tick", icon, nullptr));
		ASSERT_TRUE(eventually([&] { return slurp(rec).find("held\n") != std::string::npos; }));
		ASSERT_TRUE(release_launcher(fifo));
		ASSERT_TRUE(eventually([&] { return slurp(rec).find("ready\n") != std::string::npos; }));
		ASSERT_TRUE(eventually([&] { return settled("g-one"); }));

		EXPECT_EQ(request(s, "/cancel?uniqueid=tick-member"),
			  "<Root status_code='200' status_message='ok'></Root>");
		EXPECT_TRUE(running(game).empty()) << "a game runs after the cancel: " << slurp(rec);
		EXPECT_TRUE(eventually([&] { return slurp(rec).find("message=0x523") != std::string::npos; }))
			<< "the launcher did not take the quit message: " << slurp(rec);
		// The game did start in the instant the cancel met: the window
		// was hit.
		EXPECT_EQ(slurp(rec).find("game=") != std::string::npos, c.game_started) << slurp(rec);
		EXPECT_TRUE(eventually([&] { return running(launcher_path()).empty(); }));
		EXPECT_TRUE(running(game).empty());
		EXPECT_EQ(entry("g-one").launch_state, (uint32_t)GAME_LAUNCH_IDLE);
	}
	unsetenv("TOLVA_LAUNCHER_TICK");
	unsetenv("TOLVA_LAUNCHER_HOLD");
	unsetenv("TOLVA_LAUNCHER_GAME");
	fs::remove(fifo);
	session_free(s);
	paired_hosts_reset();
}

TEST_F(Games, SecondLaunchWhilePendingOnlyReplacesTheToken)
{
	game_list_lock();
	game_list_at_locked((size_t)game_list_find_hash_name_locked("g-two"))->launch_state =
		GAME_LAUNCH_LAUNCHING;
	game_list_unlock();
	// Every launch thread is held at its start: one this call started would
	// be a thread of this process that was not there before the call.
	launch_gate &gate = launch_gate::get();
	{
		std::lock_guard<std::mutex> lock(gate.m);
		gate.reached = gate.open = gate.finished = false;
	}
	game_launch_observe_for_test(launch_gate::observe);
	std::set<std::string> threads = proc_names("/proc/self/task");
	char icon[GAME_FIELD_MAX];
	launch_game("g-two", "second-token", icon, nullptr);
	std::string started;
	for (const std::string &t : proc_names("/proc/self/task"))
		if (!threads.count(t))
			started += " " + t + " (" + slurp(fs::path("/proc/self/task") / t / "comm") + ")";
	EXPECT_EQ(started, "") << "threads started by the second launch";
	gate.release();
	game_launch_observe_for_test(nullptr);
	game_info two = entry("g-two");
	EXPECT_STREQ(two.token, "second-token");
	EXPECT_EQ(two.launch_state, (uint32_t)GAME_LAUNCH_LAUNCHING);
	EXPECT_TRUE(running((root / "g2/game.exe").string()).empty());
	obs_source_t *current = obs_get_output_source(0);
	EXPECT_STREQ(obs_source_get_name(current), "g-two");
	obs_source_release(current);
}

TEST_F(Games, SandboxedGameRunsBehindTheSandboxCommand)
{
	fs::path rec = root / "sandbox.txt";
	fs::remove(rec);
	char icon[GAME_FIELD_MAX];
	launch_game("g-sbx", nullptr, icon, nullptr);
	ASSERT_TRUE(eventually([] { return settled("g-sbx"); }));
	ASSERT_TRUE(eventually([&] { return slurp(rec).find("display=") != std::string::npos; }));
	std::string sb = (root / "bin/sandbox.exe").string();
	EXPECT_EQ(slurp(rec), "arg=" + sb + "\narg=--record\narg=" + rec.string() +
				      "\narg=--exit\narg=" + root.string() + "/sbx/sbx.exe\ncwd=" +
				      root.string() + "/sbx\ndisplay=" + getenv("DISPLAY") + "\n");
	EXPECT_FALSE(entry("g-sbx").on_private_desktop);

	fs::remove(rec);
	kill_all_process(0);
	EXPECT_NE(slurp(rec).find("arg=/terminate\n"), std::string::npos) << slurp(rec);
}

TEST_F(Games, CleanUpScopes)
{
	std::string one = (root / "g1/game.exe").string(), two = (root / "g2/game.exe").string();
	std::string store = (root / "store/store.exe").string();
	std::string extra = game_file("elsewhere", "extra.exe");
	char icon[GAME_FIELD_MAX];
	launch_game("g-one", nullptr, icon, nullptr);
	launch_game("g-two", nullptr, icon, nullptr);
	ASSERT_TRUE(eventually([] { return settled("g-one") && settled("g-two"); }));
	ASSERT_EQ(running(one).size(), 1u);
	ASSERT_EQ(running(two).size(), 1u);

	// Scope 1: only the private game.
	EXPECT_EQ(kill_all_process(KILL_SCOPE_PRIVATE_ONLY), 0);
	EXPECT_TRUE(eventually([&] { return running(two).empty(); }));
	EXPECT_EQ(running(one).size(), 1u);
	EXPECT_EQ(entry("g-one").launch_state, (uint32_t)GAME_LAUNCH_LAUNCHED);
	EXPECT_EQ(entry("g-two").launch_state, (uint32_t)GAME_LAUNCH_IDLE);

	// Scope 0: the game, a store client with its children, extra executables.
	uint32_t client = plat::proc_spawn({store, "--children", "2"}, root.string(), "");
	uint32_t x = plat::proc_spawn({extra}, root.string(), "");
	ASSERT_TRUE(client && x);
	ASSERT_TRUE(eventually([&] { return running(store).size() == 3 && !running(extra).empty(); }));
	EXPECT_EQ(kill_all_process(0), 0);
	EXPECT_TRUE(eventually([&] {
		return running(one).empty() && running(store).empty() && running(extra).empty();
	}));
	EXPECT_EQ(entry("g-one").launch_state, (uint32_t)GAME_LAUNCH_IDLE);
	EXPECT_EQ(entry("g-one").pid, 0u);

	// Scope 2: one browser tree per name and call.
	std::string chrome1 = game_file("b1", "chrome.exe"), chrome2 = game_file("b2", "chrome.exe");
	uint32_t c1 = plat::proc_spawn({chrome1}, root.string(), "");
	uint32_t c2 = plat::proc_spawn({chrome2}, root.string(), "");
	ASSERT_TRUE(eventually([&] { return !running(chrome1).empty() && !running(chrome2).empty(); }));
	kill_all_process(KILL_SCOPE_PRIVATE_ONLY | KILL_SCOPE_BROWSERS);
	EXPECT_TRUE(eventually([&] { return running(chrome1).empty() != running(chrome2).empty(); }));
	plat::proc_terminate(c1);
	plat::proc_terminate(c2);

	// Scope 4: another user's copy of a game (multi_seat is on) only then.
	if (getuid() != 0)
		GTEST_SKIP() << "needs root to run a process as nobody";
	pid_t other = fork();
	if (other == 0) {
		if (setgid(65534) == 0 && setuid(65534) == 0)
			execl(one.c_str(), "game.exe", (char *)nullptr);
		_exit(127);
	}
	ASSERT_GT(other, 0);
	ASSERT_TRUE(eventually([&] { return !running(one).empty(); }));
	EXPECT_EQ(kill_all_process(0), 0);
	EXPECT_EQ(running(one).size(), 1u);
	EXPECT_EQ(kill_all_process(KILL_SCOPE_ALL_USERS), 0);
	EXPECT_TRUE(eventually([&] { return running(one).empty(); }));
	waitpid(other, nullptr, 0);
}

TEST_F(Games, AReusedProcessIdIsNotKilled)
{
	std::string bystander = game_file("by", "bystander");
	// Our own child, so that how it ended tells who ended it.
	posix_spawnattr_t attr;
	plat::proc_spawnattr_init(&attr);
	char *argv[] = {bystander.data(), nullptr};
	pid_t child = 0;
	ASSERT_EQ(posix_spawn(&child, argv[0], nullptr, &attr, argv, environ), 0);
	posix_spawnattr_destroy(&attr);
	uint32_t pid = (uint32_t)child;
	ASSERT_TRUE(eventually([&] { return !running(bystander).empty(); }));
	// The game's stored id now names an unrelated process.
	game_list_lock();
	game_info *g = game_list_at_locked((size_t)game_list_find_hash_name_locked("g-one"));
	g->pid = pid;
	g->pid_start_time = 1;
	game_list_unlock();
	EXPECT_EQ(kill_all_process(0), 0);
	EXPECT_EQ(entry("g-one").pid, 0u);
	// Ended now by a signal no clean-up sends: a SIGKILL sent before it
	// has already decided how the process ends, and a SIGTERM still
	// pending is taken before it (the lower number first).
	kill(child, SIGRTMIN);
	int status = 0;
	bool ended = eventually([&] { return waitpid(child, &status, WNOHANG) == child; });
	if (!ended) {
		kill(child, SIGKILL);
		waitpid(child, &status, 0);
	}
	ASSERT_TRUE(ended) << "the bystander ignored our signal";
	ASSERT_TRUE(WIFSIGNALED(status));
	EXPECT_EQ(WTERMSIG(status), SIGRTMIN) << "the clean-up ended an unrelated process";
}

TEST_F(Games, LauncherWindowsGetTheQuitMessage)
{
	fs::path rec = root / "launcher.txt";
	fs::remove(rec);
	uint32_t pid = plat::proc_spawn({launcher_path()}, root.string(), "");
	ASSERT_NE(pid, 0u);
	ASSERT_TRUE(eventually([&] { return slurp(rec).find("ready") != std::string::npos; }));

	// Found by its title, in capitals with more text after it.
	plat::window_id w = 0;
	ASSERT_TRUE(eventually([&] { return (w = find_launcher_window()) != 0; }));
	plat::window_info info;
	ASSERT_TRUE(plat::win_get(w, &info));
	EXPECT_EQ(info.pid, pid);
	EXPECT_EQ(find_launcher_window(), w);

	// A launcher started from elsewhere is not told to quit.
	fs::create_directories(root / "other");
	fs::copy_file(launcher_path(), root / "other" / LAUNCHER_EXE_NAME);
	fs::path other_rec = root / "other.txt";
	setenv("TOLVA_LAUNCHER_RECORD", other_rec.c_str(), 1);
	uint32_t other = plat::proc_spawn({(root / "other" / LAUNCHER_EXE_NAME).string()},
					  root.string(), "");
	setenv("TOLVA_LAUNCHER_RECORD", rec.c_str(), 1);
	ASSERT_TRUE(eventually([&] { return slurp(other_rec).find("ready") != std::string::npos; }));

	close_launcher_windows();
	ASSERT_TRUE(eventually([&] { return !plat::proc_is_running(pid); }));
	EXPECT_NE(slurp(rec).find("message=0x523 0 0 window=mine\n"), std::string::npos) << slurp(rec);
	EXPECT_TRUE(plat::proc_is_running(other));
	EXPECT_EQ(slurp(other_rec).find("message="), std::string::npos);

	// The other one's window ends with its owner.
	plat::window_id ow = 0;
	ASSERT_TRUE(eventually([&] { return (ow = find_launcher_window()) != 0; }));
	kill_window_owner(ow, "");
	EXPECT_TRUE(eventually([&] { return !plat::proc_is_running(other); }));
}

} // namespace
