// A player's launch through the real launcher, end to end: the module in the
// test host (this program, which sits beside brivak-launcher as the host
// program does), a time-limited guest on TCP 47990 whose game has cloud
// saves, the real brivak-launcher started by the module (found by its
// title) and clicked through the guest's own input, the window game it
// starts, and ffmpeg decoding what the player receives: first the launcher's
// window, then the game's. When the guest cancels or leaves, the module's
// quit message ends a launcher still waiting for a choice: also when the
// guest cancels on ENet (the stock-ENet peer), where its stream stays, and on
// TCP while another player's stream goes on.
// GIO's headers come before Qt's, whose "signals" would change them.
#include "tunnel_pair.h"
#include "enet_player.h"
#include "../gui/launcher_driver.h"
#include "../unit/launcher_qt_main.h"
#include "module_symbols.h"
#include "screen_player.h"
#include "../unit/control_messages.h"
#include "../unit/missing_environment.h"

#include "game_launch.h"
#include "game_list.h"
#include "paired_hosts.h"
#include "desk.h"
#include "win.h"

#include <glib.h>
#include <obs.h>

#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace fs = std::filesystem;
namespace ld = launcher_driver;
using namespace screen_player;

namespace {

const char *const game_hash = "flow-game";
const char *const guest_id = "flow-guest-0123456789";
const char *const guest_token = "flow-token-42";
const char *const other_id = "flow-other-0123456789"; // a device paired for good
const rgb game_green = {0x30, 0xC0, 0x40}; // the window game's colour
const rgb intro_purple = {0xA0, 0x30, 0xC0}; // the game's introduction page

// The module's functions that stand in for the service here: it grants the
// guest its time and tells which games keep cloud saves.
struct module_api {
	bool (*get_game)(const char *, game_info *);
	bool (*add_paired)(const paired_host *, bool);
	void (*apply_gamedb)(obs_data_t *, gamedb_writer);
	gamedb_writer write_gamedb;
	plat::window_id (*find_launcher)(void);
	tunnel_socket_set_fn tunnel_socket_set;
	void (*observe_launches)(void (*)(const char *, bool));

	bool load()
	{
		return module_symbol("_Z13game_list_getPKcP9game_info", get_game) &&
		       module_symbol("_Z15paired_host_addPK11paired_hostb", add_paired) &&
		       module_symbol("_Z22game_list_apply_gamedbP8obs_dataPFvS0_PKcE", apply_gamedb) &&
		       module_symbol("_Z25launcher_ini_write_gamedbP8obs_dataPKc", write_gamedb) &&
		       module_symbol("_Z20find_launcher_windowv", find_launcher) &&
		       module_symbol("_Z17tunnel_socket_setiP8_GSocketPK8sockaddrbPKc",
				     tunnel_socket_set) &&
		       module_symbol("_Z28game_launch_observe_for_testPFvPKcbE", observe_launches);
	}
};

class LaunchFlow : public host_stream_test {
protected:
	static void SetUpTestSuite()
	{
		if (!eventually(port_47990_free, 120)) {
			fprintf(stderr, "TCP or UDP 47990 is in use by another program\n");
			return;
		}
		char tmpl[] = "/tmp/tolva-launch-flow-XXXXXX";
		root = mkdtemp(tmpl);
		// The launcher inherits these: its message channel and its caches
		// stay in this run's folder.
		setenv("XDG_CONFIG_HOME", (root / "xdg").c_str(), 1);
		setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
		fs::create_directories(root / "run");
		chmod((root / "run").c_str(), 0700);
		setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
		fs::create_directories(root / "xdg/brivak/cache/icons");
		std::ofstream(root / "xdg/brivak/cache/icons" / (std::string(game_hash) + ".png")) << "flow";
		fs::create_directories(root / "games");
		game_path = (root / "games/game.exe").string();
		fs::copy_file(TOLVA_WINDOW_GAME, game_path);
		std::ofstream(root / "intro.html")
			<< "<html><body style='margin:0'><div style='position:fixed;left:0;top:0;"
			   "width:100%;height:100%;background:"
			<< hex_color(intro_purple) << "'></div></body></html>";
		launcher_path = host_app_folder_of_test() + "/brivak-launcher";

		host_options opts;
		opts.config_dir = (root / "plugin_config").string();
		opts.module_path = TOLVA_MODULE_PATH;
		opts.module_data = TOLVA_MODULE_DATA;
		opts.games = {{game_hash, "Flow Game:" + (root / "games").string() + ":game.exe"}};
		if (!host_startup(opts) || !host_create_output(opts) || !host_start_output())
			return;
		if (!api.load()) {
			fprintf(stderr, "the module's functions were not found in %s\n", TOLVA_MODULE_PATH);
			return;
		}
		game_info g;
		if (!eventually([&] { return api.get_game(game_hash, &g); })) {
			fprintf(stderr, "the module did not list the game\n");
			return;
		}

		// The service's answers: the game keeps cloud saves, and the guest
		// plays for an hour with its token.
		gchar *md5 = g_compute_checksum_for_string(G_CHECKSUM_MD5, "flow", -1);
		obs_data_t *item = obs_data_create();
		obs_data_set_string(item, "icon_hash", md5);
		obs_data_set_bool(item, "cloud_save_enabled", true);
		obs_data_set_int(item, "id", 7);
		obs_data_set_string(item, "intro_url", ("file://" + (root / "intro.html").string()).c_str());
		api.apply_gamedb(item, api.write_gamedb);
		obs_data_release(item);
		g_free(md5);
		paired_host guest = {};
		snprintf(guest.uuid, sizeof guest.uuid, "%s", guest_id);
		snprintf(guest.name, sizeof guest.name, "%s", guest_token);
		guest.add_time = (int64_t)time(nullptr);
		guest.duration = 3600;
		api.add_paired(&guest, false);
		paired_host other = {};
		snprintf(other.uuid, sizeof other.uuid, "%s", other_id);
		snprintf(other.name, sizeof other.name, "other phone");
		other.add_time = (int64_t)time(nullptr);
		other.duration = -1;
		api.add_paired(&other, false);
		started = api.get_game(game_hash, &g) && g.cloud_save_supported;
	}

	static void TearDownTestSuite() { end_host({game_path, launcher_path}); }

	void SetUp() override
	{
		owner_display = getenv("DISPLAY") ? getenv("DISPLAY") : "";
		host_stream_test::SetUp();
	}
	void TearDown() override
	{
		host_stream_test::TearDown();
		setenv("DISPLAY", owner_display.c_str(), 1);
	}

	static std::string host_app_folder_of_test()
	{
		return fs::read_symlink("/proc/self/exe").parent_path().string();
	}

	// The guest's launch: the module starts the real launcher, whose window
	// shows under its title; the module finds the same window, and the guest
	// sees it (the game's introduction page in the middle) while it waits.
	void launch(player_session &s, ld::rect *r)
	{
		ASSERT_NO_FATAL_FAILURE(s.open("", {"/launch"}));
		ASSERT_NO_FATAL_FAILURE(s.play());
		s.keep_talking();
		ASSERT_NO_FATAL_FAILURE(launcher_waits(r));
		rgb seen = {};
		// The web view's first paint of the page may take long on a
		// loaded machine.
		EXPECT_TRUE(s.shows(intro_purple, &seen, dir, "h264", 60)) << seen << "; see " << dir;
	}

	// The launcher the module started for the guest waits for the choice,
	// its window on the guest's private desktop, the game not started.
	void launcher_waits(ld::rect *r)
	{
		ASSERT_TRUE(eventually([&] { return processes_of(launcher_path).size() == 1; }))
			<< "the module did not start " << launcher_path;
		// A guest's games and launcher run on the private desktop that
		// secure mode made the input desktop: the display the guest sees
		// and clicks on, and where the window is looked for here.
		std::string owner, input;
		ASSERT_TRUE(plat::desk_display(PLAT_DEFAULT_DESKTOP, &owner));
		ASSERT_TRUE(eventually([&] {
			input = plat::desk_input_display();
			return !input.empty() && input != owner;
		})) << "secure mode made no private desktop the input desktop";
		setenv("DISPLAY", input.c_str(), 1);
		unsigned long window = 0;
		ASSERT_TRUE(eventually([&] { return (window = ld::main_window("Brivak Launcher", r)) != 0; }, 60))
			<< "no launcher window";
		EXPECT_TRUE(eventually([&] { return api.find_launcher() == window; }))
			<< "the module finds another window than the launcher's";
		EXPECT_TRUE(processes_of(game_path).empty()) << "nothing starts before the choice";
	}

	// The launcher quits on the module's message before its count-down
	// starts the game.
	void launcher_quits()
	{
		EXPECT_TRUE(eventually([&] { return processes_of(launcher_path).empty(); }, 30))
			<< "the launcher did not quit on the module's message";
		EXPECT_TRUE(processes_of(game_path).empty()) << "the game started";
	}

	std::string owner_display;
	static inline module_api api;
	static inline std::string game_path, launcher_path;
};

TEST_F(LaunchFlow, LaunchNowPlaysTheGameAndCancelEndsIt)
{
	TOLVA_NEEDS_SEALED_PROCESSES();
	player_session s(guest_id, game_hash);
	ld::rect r;
	ASSERT_NO_FATAL_FAILURE(launch(s, &r));

	// The guest clicks Launch Now where it sees it in the picture (the whole
	// screen): an absolute move in 1/65536 of the screen, then the left button.
	QPoint at = ld::launch_now_offset(r.w, r.h);
	int x = r.x + at.x(), y = r.y + at.y(), width = 0, height = 0;
	ASSERT_TRUE(ld::screen_size(&width, &height));
	ASSERT_TRUE(s.p.control(control_messages::move(false, (x * 65536 + 32768) / width,
						       (y * 65536 + 32768) / height)));
	EXPECT_TRUE(eventually([&] {
		int px = -1, py = -1;
		return ld::pointer(&px, &py) && px == x && py == y;
	})) << "the guest's pointer is not on Launch Now";
	ASSERT_TRUE(s.p.control(control_messages::button(8, 1)));
	ASSERT_TRUE(s.p.control(control_messages::button(9, 1)));
	ASSERT_TRUE(eventually([&] { return processes_of(game_path).size() == 1; }))
		<< "Launch Now did not start the game";
	rgb seen = {};
	EXPECT_TRUE(s.shows(game_green, &seen, dir)) << seen << "; see " << dir;
	// Without save work the launcher leaves at its first look at the game.
	EXPECT_TRUE(eventually([&] { return processes_of(launcher_path).empty(); }, 30))
		<< "the launcher stayed";
	EXPECT_EQ(processes_of(game_path).size(), 1u) << "the game ended with the launcher";

	std::string reply = s.command("/cancel");
	EXPECT_NE(reply.find("status_code='200'"), std::string::npos) << reply;
	EXPECT_TRUE(eventually([&] { return processes_of(game_path).empty(); })) << "/cancel left the game running";
}

// A launcher still waiting for the choice quits on the module's message when
// the guest's stream ends: at a /cancel on the connection (a command there
// ends the stream; the guest stays connected) or when the guest leaves. Had
// the message not come, the count-down would have started the game.
TEST_F(LaunchFlow, AWaitingLauncherQuitsWhenTheGuestCancelsOrLeaves)
{
	TOLVA_NEEDS_SEALED_PROCESSES();
	for (bool cancel : {true, false}) {
		SCOPED_TRACE(cancel ? "/cancel" : "the guest leaves");
		auto quits = [&] { launcher_quits(); };
		{
			player_session s(guest_id, game_hash);
			ld::rect r;
			ASSERT_NO_FATAL_FAILURE(launch(s, &r));
			if (cancel) {
				std::string reply = s.command("/cancel");
				EXPECT_NE(reply.find("status_code='200'"), std::string::npos) << reply;
				quits();
			}
		}
		if (!cancel)
			quits();
	}
}

// The players with an RTSP client registered on the host's output.
int rtsp_clients()
{
	obs_data_t *s = obs_output_get_settings(host_output());
	int n = (int)obs_data_get_int(s, "rtsp_client_count");
	obs_data_release(s);
	return n;
}


// The guest on the local ENet server (UDP 47990): its commands on a
// connect-type-3 peer, its stream interleaved on a connect-type-5 peer,
// whose media the tool passes on to a socket nobody reads.
struct enet_guest {
	enet_player p;
	const std::string id = std::string("uniqueid=") + guest_id;
	int sink = -1;

	~enet_guest()
	{
		if (sink >= 0)
			close(sink);
	}

	void launch()
	{
		ASSERT_TRUE(p.tool.running());
		ASSERT_TRUE(p.connect(0, 3));
		std::string info = p.command(0, "/serverinfo?" + id);
		ASSERT_NE(info.find("<PairStatus>1</PairStatus>"), std::string::npos) << info;
		std::string reply = p.command(0, "/launch?" + id + "&appid=" + game_hash);
		ASSERT_NE(reply.find("status_code='200'"), std::string::npos) << reply;
	}

	void play()
	{
		sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof a;
		ASSERT_EQ(bind(sink, (sockaddr *)&a, sizeof a), 0);
		ASSERT_EQ(getsockname(sink, (sockaddr *)&a, &len), 0);
		std::string port = std::to_string(ntohs(a.sin_port));
		ASSERT_TRUE(p.connect(1, 5));
		ASSERT_EQ(p.tool.ask("forward 1 " + port + " " + port), "forwarding 1");
		const std::string url = "rtsp://127.0.0.1:48010";
		const std::string auth = std::string("\\r\\nAuthorization: ") + guest_id;
		std::string sdp, session;
		std::string reply = p.rtsp(1, "OPTIONS " + url + " RTSP/1.0\\r\\nCSeq: 1" + auth);
		ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
		reply = p.rtsp(1, "DESCRIBE " + url + " RTSP/1.0\\r\\nCSeq: 2" + auth, &sdp);
		ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
		int cseq = 3;
		for (const char *stream : {"video", "audio"}) {
			reply = p.rtsp(1, "SETUP " + url + "/streamid=" + stream + " RTSP/1.0\\r\\nCSeq: " +
						  std::to_string(cseq++) +
						  "\\r\\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1" +
						  (session.empty() ? "" : "\\r\\nSession: " + session) + auth);
			ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
			session = between(reply, "Session: ", "\r\n");
		}
		for (const char *stream : {"video", "audio"}) {
			reply = p.rtsp(1, "PLAY " + url + "/streamid=" + stream + " RTSP/1.0\\r\\nCSeq: " +
						  std::to_string(cseq++) + "\\r\\nSession: " + session + auth);
			ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
		}
	}
};

// A cancelled launch never starts the game, whichever carrier takes the
// guest's /cancel: on ENet the command leaves the guest's stream playing,
// and on TCP another player's stream goes on after the guest's ended. Either
// way a stream is left, and the launcher, still counting down, is told to
// quit all the same.
TEST_F(LaunchFlow, ACancelledLaunchNeverStartsTheGame)
{
	TOLVA_NEEDS_SEALED_PROCESSES();
	{
		SCOPED_TRACE("ENet, the guest's stream playing on");
		enet_guest guest;
		ASSERT_NO_FATAL_FAILURE(guest.launch());
		ASSERT_NO_FATAL_FAILURE(guest.play());
		ASSERT_TRUE(eventually([] { return rtsp_clients() == 1; }));
		ld::rect r;
		ASSERT_NO_FATAL_FAILURE(launcher_waits(&r));
		std::string reply = guest.p.command(0, "/cancel?" + guest.id);
		EXPECT_NE(reply.find("status_code='200'"), std::string::npos) << reply;
		launcher_quits();
		EXPECT_EQ(rtsp_clients(), 1) << "the guest's stream ended";
	}
	ASSERT_TRUE(eventually([] { return rtsp_clients() == 0; }));
	setenv("DISPLAY", owner_display.c_str(), 1);
	{
		SCOPED_TRACE("TCP, another player's stream playing on");
		player_session other(other_id, game_hash);
		int fd = tunnel_player_end(api.tunnel_socket_set, 4, "flow-other");
		ASSERT_GE(fd, 0);
		ASSERT_NO_FATAL_FAILURE(other.open("", {}, fd));
		ASSERT_NO_FATAL_FAILURE(other.play());
		other.keep_talking();
		player_session s(guest_id, game_hash);
		ld::rect r;
		ASSERT_NO_FATAL_FAILURE(launch(s, &r));
		ASSERT_TRUE(eventually([] { return rtsp_clients() == 2; })) << rtsp_clients();
		std::string reply = s.command("/cancel");
		EXPECT_NE(reply.find("status_code='200'"), std::string::npos) << reply;
		launcher_quits();
		// The guest's stream ends; the other one stays.
		EXPECT_TRUE(eventually([] { return rtsp_clients() <= 1; })) << rtsp_clients();
		EXPECT_EQ(rtsp_clients(), 1) << "the other player's stream ended";
	}
}

// The module's launch threads wait here until the test lets them go.
struct launch_gate {
	static inline std::mutex m;
	static inline std::condition_variable cv;
	static inline bool reached, open, finished;

	static void observe(const char *, bool done)
	{
		std::unique_lock<std::mutex> lock(m);
		if (done)
			finished = true;
		else {
			reached = true;
			cv.notify_all();
			cv.wait(lock, [] { return open; });
		}
		cv.notify_all();
	}
	static bool wait_for(bool &flag)
	{
		std::unique_lock<std::mutex> lock(m);
		return cv.wait_for(lock, std::chrono::seconds(60), [&] { return flag; });
	}
	static void reset()
	{
		std::lock_guard<std::mutex> lock(m);
		reached = open = finished = false;
	}
	static void release()
	{
		std::lock_guard<std::mutex> lock(m);
		open = true;
		cv.notify_all();
	}
};

// A /cancel that comes before the launch thread has run, over ENet and over
// TCP: answered "ok", and the thread, let go afterwards, starts nothing.
// Without the cancel the same held launch starts the launcher, whose
// count-down then starts the game.
TEST_F(LaunchFlow, ACancelBeforeTheLaunchThreadRunsHolds)
{
	TOLVA_NEEDS_SEALED_PROCESSES();
	const struct {
		const char *carrier;
		bool cancel;
	} cases[] = {{"ENet", true}, {"TCP", true}, {"TCP", false}};
	// A launcher an earlier test left is no launcher of this one.
	for (uint32_t pid : processes_of(launcher_path))
		kill((pid_t)pid, SIGKILL);
	ASSERT_TRUE(eventually([] { return processes_of(launcher_path).empty(); }));
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.carrier) + (c.cancel ? ", cancelled" : ", not cancelled"));
		bool enet = std::string(c.carrier) == "ENet";
		launch_gate::reset();
		api.observe_launches(launch_gate::observe);
		std::unique_ptr<enet_guest> guest;
		std::unique_ptr<player_session> s;
		if (enet) {
			guest = std::make_unique<enet_guest>();
			ASSERT_NO_FATAL_FAILURE(guest->launch());
		} else {
			s = std::make_unique<player_session>(guest_id, game_hash);
			ASSERT_NO_FATAL_FAILURE(s->open(""));
			std::string reply = s->game_command("/launch");
			ASSERT_NE(reply.find("status_code='200'"), std::string::npos) << reply;
		}
		ASSERT_TRUE(launch_gate::wait_for(launch_gate::reached));
		if (c.cancel) {
			std::string reply = enet ? guest->p.command(0, "/cancel?" + guest->id)
						 : s->command("/cancel");
			EXPECT_NE(reply.find("status_code='200'"), std::string::npos) << reply;
		}
		launch_gate::release();
		ASSERT_TRUE(launch_gate::wait_for(launch_gate::finished));
		api.observe_launches(nullptr);
		if (c.cancel) {
			EXPECT_TRUE(processes_of(launcher_path).empty()) << "the cancelled launch started the launcher";
			EXPECT_TRUE(processes_of(game_path).empty()) << "the game started";
			continue;
		}
		ld::rect r;
		ASSERT_NO_FATAL_FAILURE(launcher_waits(&r));
		EXPECT_TRUE(eventually([&] { return processes_of(game_path).size() == 1; }, 120))
			<< "the launcher's count-down did not start the game";
		std::string reply = s->command("/cancel");
		EXPECT_NE(reply.find("status_code='200'"), std::string::npos) << reply;
		EXPECT_TRUE(processes_of(game_path).empty());
		setenv("DISPLAY", owner_display.c_str(), 1);
	}
}

} // namespace

LAUNCHER_QT_TEST_MAIN
