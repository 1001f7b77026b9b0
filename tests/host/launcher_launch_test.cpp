// A new player's launch as the module does it: a game with cloud saves and
// a player's token starts the real brivak-launcher from the host program's
// folder (this test sits beside it); the launcher shows the game's choices
// under Xvfb and starts the game on "Launch Now".
#include "../gui/launcher_driver.h"
#include "../unit/launcher_qt_main.h"
#include "../unit/test_wait.h"
#include "game_launch.h"
#include "game_list.h"
#include "host.h"
#include "proc.h"
#include "process_cleanup.h"
#include "process_start.h"

#include <glib.h>
#include <obs-module.h>

#include <filesystem>
#include <fstream>

extern "C" void obs_module_set_pointer(obs_module_t *module);

namespace fs = std::filesystem;
namespace ld = launcher_driver;

namespace {

// Returns the pids of live processes whose image is exactly `path`; zombies are skipped, so an
// exited but unreaped launcher or game counts as gone.
std::vector<uint32_t> running(const std::string &path)
{
	std::vector<uint32_t> pids;
	for (const plat::proc_entry &e : plat::proc_snapshot())
		if (e.image_path == path && !e.zombie)
			pids.push_back(e.pid);
	return pids;
}

TEST(LauncherLaunch, TheModuleStartsTheLauncherWhichStartsTheGame)
{
	char tmpl[] = "/tmp/launcher-launch-XXXXXX";
	fs::path root = mkdtemp(tmpl);
	// Set before the host starts, so the processes started from this test look under this run's
	// folder for their config.
	setenv("XDG_CONFIG_HOME", (root / "xdg").c_str(), 1);
	fs::create_directories(root / "xdg/brivak/cache/icons");
	// The cached icon's bytes are the string "fix", whose MD5 is the icon_hash applied below, so
	// the cached icon and the game data agree.
	std::ofstream(root / "xdg/brivak/cache/icons/g-fix.png") << "fix";
	fs::create_directories(root / "g1");
	std::string game = (root / "g1/game.exe").string();
	fs::copy_file(TOLVA_FAKE_GAME, game);
	std::ofstream(root / "intro.html")
		<< "<html><body style='margin:0'><div style='position:fixed;left:0;top:0;"
		   "width:100%;height:100%;background:#00ff00'></div></body></html>";
	fs::create_directories(root / "plugin_config/win-tolva");

	host_options opts;
	opts.config_dir = (root / "plugin_config").string();
	opts.module_path = TOLVA_MODULE_PATH;
	opts.module_data = TOLVA_MODULE_DATA;
	// The game entry's value is name:folder:executable, here the folder root/g1 and game.exe, the
	// copy made above.
	opts.games = {{"g-fix", "Fixture:" + root.string() + "/g1:game.exe"}};
	ASSERT_TRUE(host_startup(opts));
	obs_module_set_pointer(obs_get_module("win-tolva"));
	game_session_init();
	// The host made a scene named by the game's hash; its game info is added before the launch
	// looks the game up.
	obs_scene_t *scene = obs_get_scene_by_name("g-fix");
	ASSERT_NE(scene, nullptr);
	add_game_info_by_scene(scene);
	obs_scene_release(scene);

	// The service's game data: cloud saves and an introduction page.
	gchar *md5 = g_compute_checksum_for_string(G_CHECKSUM_MD5, "fix", -1);
	obs_data_t *item = obs_data_create();
	obs_data_set_string(item, "icon_hash", md5);
	obs_data_set_bool(item, "cloud_save_enabled", true);
	obs_data_set_int(item, "id", 3);
	obs_data_set_string(item, "intro_url", ("file://" + (root / "intro.html").string()).c_str());
	game_list_apply_gamedb(item, launcher_ini_write_gamedb);
	obs_data_release(item);
	g_free(md5);

	char icon[GAME_FIELD_MAX];
	launch_game("g-fix", "tok-42", icon, nullptr);
	std::string launcher = host_app_folder() + "/" LAUNCHER_EXE_NAME;
	// The launcher is waited for rather than checked on return, because it comes up some time
	// after launch_game returns.
	EXPECT_TRUE(eventually([&] { return running(launcher).size() == 1; }));

	ld::rect r;
	ASSERT_TRUE(eventually([&] { return ld::main_window("Brivak Launcher", &r) != 0; }, 30));
	std::vector<uint8_t> shot;
	EXPECT_TRUE(eventually([&] {
		shot = ld::grab(r);
		// The introduction page is solid #00ff00, so more than a 400x250 area's worth of pure
		// green shows it has painted. More than 4 distinct colours show that the launcher's own
		// controls surround it.
		return ld::count_colour(shot, 0, 255, 0) > 100000;
	}, 60)) << "the game's introduction page";
	EXPECT_GT(ld::distinct_colours(shot), 4u);
	EXPECT_TRUE(running(game).empty()) << "nothing starts before the choice";

	QPoint at = ld::launch_now_offset(r.w, r.h);
	// launch_now_offset is relative to the window, so the window's position is added before the
	// click.
	ld::click(r.x + at.x(), r.y + at.y());
	EXPECT_TRUE(eventually([&] { return running(game).size() == 1; })) << "Launch Now starts the game";

	// Escape should close the launcher. The steps after it end any game or launcher still running,
	// so none outlives the test.
	ld::key("Escape");
	EXPECT_TRUE(eventually([&] { return running(launcher).empty(); }));
	kill_all_process(KILL_SCOPE_ALL_USERS);
	for (uint32_t pid : running(launcher))
		plat::proc_terminate(pid);
	// Teardown runs in the reverse order of setup: session, host, then the temporary folder.
	game_session_cleanup();
	host_shutdown();
	fs::remove_all(root);
}

} // namespace

LAUNCHER_QT_TEST_MAIN
