// What the run command streams, decoded as a player decodes it: the test host
// with the module on a private Xvfb, a player on TCP 47990 taking the
// interleaved video off the connection and rebuilding the bitstream, ffmpeg
// and ffprobe reading it. The root window's colour (xsetroot) reaches the
// player and follows a change; a launched game's window replaces the desktop
// and comes back after the game restarts; a plain Xlib game's window (no
// _NET_WM_PID) is streamed too, and the desktop shows while a launched game
// has no window yet; a viewport wish of 1280x720 at 30 frames and one for
// HEVC are honoured.
#include "screen_player.h"
#include "video_encoder.h"
#include "video_mode.h"
#include "win.h"

#include <gtest/gtest.h>
#include <obs.h>

#include <signal.h>
#include <xcb/xcb.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using rtp_relay::run;
using namespace screen_player;

namespace {

const char *const match_code = "2468";
const char *const player_id = "screen-player-0123456789";
const char *const game_hash = "screen-game";
const char *const xlib_hash = "xlib-game";

const rgb root_blue = {0x20, 0x60, 0xE0};
const rgb root_orange = {0xE0, 0xA0, 0x20};
const rgb game_green = {0x30, 0xC0, 0x40}; // the window game's colour
const rgb xlib_yellow = {0xD0, 0xD0, 0x20}; // the Xlib game's colour

std::string output_of(const std::vector<std::string> &args, const std::string &dir)
{
	std::string out = dir + "/probe.txt";
	run(args, out);
	std::ifstream in(out);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

std::string viewport_sdp(int width, int height, int fps, bool hevc)
{
	return "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=client\r\n"
	       "a=x-nv-video[0].clientViewportWd:" + std::to_string(width) +
	       "\r\na=x-nv-video[0].clientViewportHt:" + std::to_string(height) +
	       "\r\na=x-nv-video[0].maxFPS:" + std::to_string(fps) +
	       "\r\na=x-nv-clientSupportHevc:" + (hevc ? "1" : "0") + "\r\n";
}

bool mode_is(uint32_t width, uint32_t height, uint32_t fps, bool hevc)
{
	video_mode m = video_mode_current();
	return m.width == width && m.height == height && m.fps == fps && m.hevc == hevc;
}

class ScreenStream : public host_stream_test {
protected:
	static void SetUpTestSuite()
	{
		if (!eventually(port_47990_free, 120)) {
			fprintf(stderr, "TCP or UDP 47990 is in use by another program\n");
			return;
		}
		char tmpl[] = "/tmp/tolva-screen-XXXXXX";
		root = mkdtemp(tmpl);
		setenv("XDG_CONFIG_HOME", (root / "xdg").c_str(), 1);
		fs::create_directories(root / "games");
		game_path = (root / "games/game.exe").string();
		fs::copy_file(TOLVA_WINDOW_GAME, game_path);
		xlib_path = (root / "games/plain.exe").string();
		fs::copy_file(TOLVA_XLIB_GAME, xlib_path);
		if (!set_root(root_blue))
			return;
		host_options opts;
		opts.config_dir = (root / "plugin_config").string();
		opts.module_path = TOLVA_MODULE_PATH;
		opts.module_data = TOLVA_MODULE_DATA;
		opts.match_code = match_code;
		opts.hevc_enabled = true;
		opts.games = {{game_hash, "Screen Game:" + (root / "games").string() + ":game.exe"},
			      {xlib_hash, "Xlib Game:" + (root / "games").string() + ":plain.exe"}};
		started = host_startup(opts) && host_create_output(opts) && host_start_output();
	}
	static void TearDownTestSuite() { end_host({game_path, xlib_path}); }

	// The centre colour of the player's latest decoded frame, asked until
	// it is near `want` (up to 20 s).
	bool shows(player_session &s, rgb want, rgb *seen)
	{
		return s.shows(want, seen, dir, video_mode_current().hevc ? "hevc" : "h264");
	}

	static inline std::string game_path;
	static inline std::string xlib_path;
};

TEST_F(ScreenStream, TheRootWindowsColourReachesThePlayerAndFollowsAChange)
{
	player_session s(player_id, game_hash, match_code);
	ASSERT_NO_FATAL_FAILURE(s.open(""));
	ASSERT_NO_FATAL_FAILURE(s.play());
	rgb seen = {};
	EXPECT_TRUE(shows(s, root_blue, &seen)) << seen << "; see " << dir;
	ASSERT_TRUE(set_root(root_orange));
	EXPECT_TRUE(shows(s, root_orange, &seen)) << seen << "; see " << dir;
	ASSERT_TRUE(set_root(root_blue));
}

TEST_F(ScreenStream, ALaunchedGamesWindowIsStreamedAndFollowedWhenItComesBack)
{
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round);
		player_session s(player_id, game_hash, match_code);
		ASSERT_NO_FATAL_FAILURE(s.open("", {"/launch"}));
		ASSERT_TRUE(eventually([&] { return processes_of(game_path).size() == 1; }))
			<< "the game did not start";
		ASSERT_NO_FATAL_FAILURE(s.play());
		rgb seen = {};
		EXPECT_TRUE(shows(s, game_green, &seen)) << seen << "; see " << dir;
		// The game ends: the desktop comes back.
		for (uint32_t pid : processes_of(game_path))
			kill((pid_t)pid, SIGKILL);
		EXPECT_TRUE(shows(s, root_blue, &seen)) << seen << "; see " << dir;
	}
}

// Whether the top-level window titled `title` carries _NET_WM_PID; false
// also when there is no such window.
bool has_pid_property(const std::string &title)
{
	for (const plat::window_info &w : plat::win_list()) {
		if (w.title != title)
			continue;
		xcb_connection_t *c = xcb_connect(nullptr, nullptr);
		const char name[] = "_NET_WM_PID";
		xcb_intern_atom_reply_t *a = xcb_intern_atom_reply(
			c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
		xcb_get_property_reply_t *p = a ? xcb_get_property_reply(
			c, xcb_get_property(c, 0, (xcb_window_t)w.id, a->atom, XCB_ATOM_ANY, 0, 1), nullptr)
						: nullptr;
		bool has = p && p->type != XCB_ATOM_NONE;
		free(p);
		free(a);
		xcb_disconnect(c);
		return has;
	}
	return false;
}

// A game on plain Xlib puts no _NET_WM_PID on its window: the X server's
// record of the client that made the window names the game's process. While
// the launched game has no window yet, its scene shows the desktop, never a
// black picture.
TEST_F(ScreenStream, AWindowWithoutAPidIsStreamedAndTheDesktopShowsUntilItComes)
{
	const std::string hold = xlib_path + ".hold";
	std::ofstream(hold).close();
	player_session s(player_id, xlib_hash, match_code);
	ASSERT_NO_FATAL_FAILURE(s.open("", {"/launch"}));
	ASSERT_TRUE(eventually([&] { return processes_of(xlib_path).size() == 1; }))
		<< "the game did not start";
	ASSERT_NO_FATAL_FAILURE(s.play());
	// The desktop, live: a change of it is seen.
	rgb seen = {};
	ASSERT_TRUE(set_root(root_orange));
	EXPECT_TRUE(shows(s, root_orange, &seen)) << seen << "; see " << dir;
	ASSERT_TRUE(set_root(root_blue));
	EXPECT_TRUE(shows(s, root_blue, &seen)) << seen << "; see " << dir;

	fs::remove(hold);
	EXPECT_TRUE(shows(s, xlib_yellow, &seen)) << seen << "; see " << dir;
	EXPECT_FALSE(has_pid_property("xlib game"));
	std::vector<uint32_t> owners;
	for (const plat::window_info &w : plat::win_list())
		if (w.title == "xlib game")
			owners.push_back(w.pid);
	EXPECT_EQ(owners, processes_of(xlib_path));

	for (uint32_t pid : processes_of(xlib_path))
		kill((pid_t)pid, SIGKILL);
	EXPECT_TRUE(shows(s, root_blue, &seen)) << seen << "; see " << dir;
}

// The sizes and frame rates a player asks for, and the codec it supports
// when the host allows HEVC: what ffprobe reads from the rebuilt stream.
TEST_F(ScreenStream, ViewportAndCodecWishesAreHonoured)
{
	const struct {
		const char *name;
		int width, height, fps;
		bool hevc;
		const char *codec, *rate;
	} cases[] = {
		{"1280x720 at 30", 1280, 720, 30, false, "h264", "30/1"},
		{"HEVC 1280x720 at 60", 1280, 720, 60, true, "hevc", "60/1"},
		{"back to H.264 960x540", 960, 540, 30, false, "h264", "30/1"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		if (c.hevc && !video_encoder_hevc_available()) {
			fprintf(stderr, "libavcodec has no libx265: the HEVC case is left out\n");
			continue;
		}
		player_session s(player_id, game_hash, match_code);
		ASSERT_NO_FATAL_FAILURE(s.open(viewport_sdp(c.width, c.height, c.fps, c.hevc)));
		ASSERT_TRUE(eventually([&] {
			return mode_is((uint32_t)c.width, (uint32_t)c.height, (uint32_t)c.fps, c.hevc);
		})) << "the host kept " << video_mode_current().width << "x"
		    << video_mode_current().height;
		ASSERT_NO_FATAL_FAILURE(s.play());
		rgb seen = {};
		EXPECT_TRUE(shows(s, root_blue, &seen)) << seen << "; see " << dir;
		std::string probe = output_of({"ffprobe", "-v", "error", "-f", c.codec, "-show_entries",
					       "stream=codec_name,width,height,r_frame_rate", "-of",
					       "default=nw=1", s.video.save(dir + "/video.es")},
					      dir);
		EXPECT_NE(probe.find(std::string("codec_name=") + c.codec), std::string::npos) << probe;
		EXPECT_NE(probe.find("width=" + std::to_string(c.width)), std::string::npos) << probe;
		EXPECT_NE(probe.find("height=" + std::to_string(c.height)), std::string::npos) << probe;
		EXPECT_NE(probe.find(std::string("r_frame_rate=") + c.rate), std::string::npos) << probe;
	}
}

// The module's scene update (as it pushes it through the output's settings)
// gives the game's capture a launcher command and an extra executable: the
// capture's `window` setting carries both, the flag is taken, and a window of
// the extra executable is streamed as the game's.
TEST_F(ScreenStream, ASceneUpdateMakesTheExtraExecutablesWindowTheGames)
{
	const std::string extra_path = (root / "games/helper.exe").string();
	fs::copy_file(TOLVA_WINDOW_GAME, extra_path, fs::copy_options::overwrite_existing);
	obs_data_t *item = obs_data_create();
	obs_data_set_string(item, "hash_name", game_hash);
	obs_data_set_string(item, "launcher_cmd_overide", "C:/launch.exe");
	obs_data_set_string(item, "extra_exe_name", "helper.exe");
	obs_data_array_t *info = obs_data_array_create();
	obs_data_array_push_back(info, item);
	obs_data_t *keys = obs_data_create();
	obs_data_set_bool(keys, "scene_should_update", true);
	obs_data_set_array(keys, "scene_update_info", info);
	obs_output_update(host_output(), keys);
	obs_data_release(keys);
	obs_data_array_release(info);
	obs_data_release(item);

	obs_source_t *capture = obs_get_source_by_name((std::string(game_hash) + " capture").c_str());
	ASSERT_NE(capture, nullptr);
	const std::string want = "Screen Game:" + (root / "games").string() + ":game.exe:C#3A/launch.exe:helper.exe";
	EXPECT_TRUE(eventually([&] {
		obs_data_t *cs = obs_source_get_settings(capture);
		bool done = want == obs_data_get_string(cs, "window");
		obs_data_release(cs);
		return done;
	})) << want;
	obs_source_release(capture);
	obs_data_t *out = obs_output_get_settings(host_output());
	EXPECT_FALSE(obs_data_get_bool(out, "scene_should_update"));
	obs_data_release(out);

	player_session s(player_id, game_hash, match_code);
	ASSERT_NO_FATAL_FAILURE(s.open(""));
	ASSERT_NO_FATAL_FAILURE(s.play());
	rgb seen = {};
	EXPECT_TRUE(shows(s, root_blue, &seen)) << seen << "; see " << dir;
	pid_t helper = rtp_relay::spawn({extra_path, "--color", "C03030"}, dir + "/helper.log");
	ASSERT_GT(helper, 0);
	EXPECT_TRUE(shows(s, {0xC0, 0x30, 0x30}, &seen)) << seen << "; see " << dir;
	kill(helper, SIGKILL);
	waitpid(helper, nullptr, 0);
	EXPECT_TRUE(shows(s, root_blue, &seen)) << seen << "; see " << dir;
}

} // namespace
