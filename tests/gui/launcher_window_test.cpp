// The real launcher under Xvfb: its frameless window appears, shows the
// game's introduction page (served here) in its browser, starts the game
// on a click on Launch Now, and quits with 0 on Escape.
#include "../unit/launcher_qt_main.h"
#include "../unit/child_process.h"
#include "../unit/test_wait.h"
#include "launch_file.h"
#include "launcher_driver.h"
#include "proc.h"

#include <QTemporaryDir>

#include <fstream>
#include <sys/stat.h>

namespace {

namespace ld = launcher_driver;

bool game_running(const std::string &path)
{
	for (const plat::proc_entry &e : plat::proc_snapshot())
		if (e.image_path == path && !e.zombie)
			return true;
	return false;
}

// A copy of the fixture game in root/game; its path.
std::string fixture_game(const std::string &root)
{
	std::string game = root + "/game/game.exe";
	mkdir((root + "/game").c_str(), 0755);
	{
		std::ifstream in(TOLVA_FAKE_GAME, std::ios::binary);
		std::ofstream out(game, std::ios::binary);
		out << in.rdbuf();
	}
	chmod(game.c_str(), 0755);
	return game;
}

void write_launch_file(const std::string &ini, const std::string &game, const std::string &intro)
{
	launch_file *f = launch_file_open(ini.c_str());
	launch_file_set_string(f, "info", "name", "Fixture ");
	launch_file_set_string(f, "info", "appid", "7");
	launch_file_set_string(f, "info", "exe_path", game.c_str());
	launch_file_set_string(f, "info", "launcher_cmd", "");
	launch_file_set_string(f, "cloud_save", "intro_url", intro.c_str());
	launch_file_set_bool(f, "cloud_save", "supported", false);
	ASSERT_TRUE(launch_file_save(f));
	launch_file_close(f);
}

void end_game(const std::string &game)
{
	for (const plat::proc_entry &e : plat::proc_snapshot())
		if (e.image_path == game)
			plat::proc_terminate(e.pid);
}

TEST(LauncherWindow, ShowsTheIntroPageStartsTheGameAndQuitsOnEscape)
{
	QTemporaryDir dir;
	std::string root = dir.path().toStdString();
	std::string game = fixture_game(root);
	// The introduction page: one magenta block over the whole view.
	std::ofstream(root + "/intro.html")
		<< "<html><body style='margin:0'><div style='position:fixed;left:0;top:0;"
		   "width:100%;height:100%;background:#ff00ff'></div></body></html>";

	child server;
	ASSERT_TRUE(server.start({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
				  "--directory", root},
				 root, true));
	char line[256] = {0};
	ASSERT_NE(fgets(line, sizeof line, server.out), nullptr);
	const char *port = strstr(line, "port ");
	ASSERT_NE(port, nullptr) << line;
	int http_port = atoi(port + 5);

	std::string ini = root + "/game.ini";
	write_launch_file(ini, game, "http://127.0.0.1:" + std::to_string(http_port) + "/intro.html");

	child launcher;
	ASSERT_TRUE(launcher.start({BRIVAK_LAUNCHER_EXE, ini, "tok"}, BRIVAK_LAUNCHER_DIR, false));
	ld::rect r;
	ASSERT_TRUE(eventually([&] { return ld::main_window("Brivak Launcher", &r) != 0; }));
	EXPECT_GE(r.w, 1010);
	EXPECT_GE(r.h, 700);

	// The page arrives in the browser: a large magenta block on screen.
	std::vector<uint8_t> shot;
	ASSERT_TRUE(eventually([&] {
		shot = ld::grab(r);
		return ld::count_colour(shot, 255, 0, 255) > 100000;
	}, 60)) << "magenta pixels: " << ld::count_colour(shot, 255, 0, 255);
	EXPECT_GT(ld::distinct_colours(shot), 4u) << "the window is not blank";
	// The skin: the window's blue background.
	EXPECT_GT(ld::count_colour(shot, 29, 130, 188), 10000u);

	QPoint at = ld::launch_now_offset(r.w, r.h);
	ld::click(r.x + at.x(), r.y + at.y());
	EXPECT_TRUE(eventually([&] { return game_running(game); })) << "Launch Now starts the game";

	ld::key("Escape");
	EXPECT_EQ(launcher.wait_exit(20), 0);
	end_game(game);
}

// As root, where the browser's sandbox cannot run, and without it switched
// off: the window comes, its browser area stays the page's colour, the log
// says why, and Launch Now starts the game (the launcher then quits by
// itself, as it does without save work).
TEST(LauncherWindow, WithoutItsBrowserTheChoicesWork)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "not root: the browser's sandbox runs here";
	QTemporaryDir dir;
	std::string root = dir.path().toStdString();
	std::string game = fixture_game(root);
	std::ofstream(root + "/intro.html") << "<html><body style='background:#ff00ff'></body></html>";
	std::string ini = root + "/game.ini";
	write_launch_file(ini, game, "file://" + root + "/intro.html");

	std::string kept = getenv("QTWEBENGINE_DISABLE_SANDBOX") ? getenv("QTWEBENGINE_DISABLE_SANDBOX") : "";
	unsetenv("QTWEBENGINE_DISABLE_SANDBOX");
	child launcher;
	bool started = launcher.start({"sh", "-c", "exec \"$0\" \"$@\" 2>&1", BRIVAK_LAUNCHER_EXE, ini, "tok"},
				      BRIVAK_LAUNCHER_DIR, true);
	if (!kept.empty())
		setenv("QTWEBENGINE_DISABLE_SANDBOX", kept.c_str(), 1);
	ASSERT_TRUE(started);
	ld::rect r;
	ASSERT_TRUE(eventually([&] { return ld::main_window("Brivak Launcher", &r) != 0; }))
		<< "the window comes without its browser";
	// The browser's area, the middle of the page, once the window is drawn:
	// the page's blue only.
	ld::rect area{r.x + r.w / 4, r.y + r.h / 4, r.w / 2, r.h / 4};
	std::vector<uint8_t> shot;
	EXPECT_TRUE(eventually([&] {
		shot = ld::grab(area);
		return !shot.empty() && ld::count_colour(shot, 29, 130, 188) == shot.size() / 3;
	})) << "an empty browser area: " << ld::count_colour(shot, 29, 130, 188) << " of " << shot.size() / 3
	    << " pixels in the page's blue";

	QPoint at = ld::launch_now_offset(r.w, r.h);
	ld::click(r.x + at.x(), r.y + at.y());
	EXPECT_TRUE(eventually([&] { return game_running(game); })) << "Launch Now starts the game";
	EXPECT_EQ(launcher.wait_exit(30), 0) << "the game runs: the launcher's work is done";
	// The game holds the log's pipe too: its end closes it.
	end_game(game);
	std::string log;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, launcher.out)) > 0)
		log.append(buf, n);
	EXPECT_NE(log.find("browser: not started, its area stays empty: running as root"), std::string::npos) << log;
	EXPECT_EQ(log.find("Running as root without --no-sandbox"), std::string::npos) << log;
}

TEST(LauncherWindow, ChineseSystemLanguageTranslatesTheWindow)
{
	// cn.qm lies at ../../data/brivak-launcher/ from the launcher's folder.
	std::string lang = getenv("LANG") ? getenv("LANG") : "";
	setenv("LANG", "zh_CN.UTF-8", 1);
	child launcher;
	bool started = launcher.start({BRIVAK_LAUNCHER_EXE}, BRIVAK_LAUNCHER_DIR, false);
	setenv("LANG", lang.c_str(), 1);
	ASSERT_TRUE(started);
	// The window's title is no longer the English one.
	EXPECT_TRUE(eventually([] { return ld::main_window("Brivak") != 0; }));
	EXPECT_EQ(ld::main_window("Brivak Launcher"), 0ul) << "the title is translated";
	ld::key("Escape");
	EXPECT_EQ(launcher.wait_exit(20), 0);
}

} // namespace

LAUNCHER_QT_TEST_MAIN
