// A whole visit of a time-limited guest, with the module in the test host and
// real peers: the stand-in service vouches for the guest (its check of the
// caller gives a time limit), the guest plays over TCP 47990 and ffmpeg
// decodes what it sees. Secure mode starts a private X server: what is
// painted there is what the guest sees, never the owner's display; a dock on
// the owner's display is hidden and comes back; a program named like a file
// manager on the private display is ended; the guest's time runs out and its
// game ends; idle ticks leave secure mode and the owner's own player sees the
// default display again; the idle report reaches the service.
#include "screen_player.h"

#include "../peer/service_stub.h"
#include "../unit/missing_environment.h"
#include "desk.h"
#include "module_symbols.h"
#include "tunnel_pair.h"
#include "proc.h"
#include "win.h"

#include <glib.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using namespace screen_player;

namespace {

const char *const match_code = "1357";
const char *const owner_id = "owner-device-0123456789";
const char *const host_identity = "host-7f3a@sip.example.net";
const char *const guest_identity = "guest-51c2@sip.example.net";
const char *const game_hash = "guest-game";
const int guest_seconds = 45;
const int idle_leave_seconds = 600;

const rgb owner_blue = {0x20, 0x60, 0xE0};
const rgb private_orange = {0xE0, 0xA0, 0x20};
const rgb game_green = {0x30, 0xC0, 0x40}; // the window game's colour

std::string default_display()
{
	const char *d = getenv("DISPLAY");
	return d ? d : "";
}

bool window_visible(const std::string &display, uint32_t pid)
{
	for (const plat::window_info &w : plat::win_list(display))
		if (w.pid == pid)
			return w.visible;
	return false;
}

// Requests the stub received with the query value and the body.
size_t received_with(ServiceStub &stub, const char *name, const std::string &value,
		     const std::string &body)
{
	size_t n = 0;
	for (obs_data_t *d : stub.received()) {
		obs_data_t *q = obs_data_get_obj(d, "query");
		n += value == obs_data_get_string(q, name) && body == obs_data_get_string(d, "body");
		obs_data_release(q);
		obs_data_release(d);
	}
	return n;
}

class GuestVisit : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(eventually(port_47990_free, 120)) << "TCP or UDP 47990 is in use";
		if (!stub.start())
			FAIL() << stub.why();
		root = stub.root();
		setenv("XDG_CONFIG_HOME", (root / "xdg").c_str(), 1);
		dir = rtp_relay::temp_dir();
		fs::create_directories(root / "games");
		game_path = (root / "games/game.exe").string();
		fs::copy_file(TOLVA_WINDOW_GAME, game_path);
		// A file manager's name on the window fixture.
		file_manager = (root / "games/pcmanfm").string();
		fs::copy_file(TOLVA_WINDOW_FIXTURE, file_manager);
		// The module's own idle clock (player 0's server over SIP waiting
		// for its tunnel) ticks twice a second: secure mode is left only
		// after the 1200 ticks the test gives at once.
		fs::create_directories(root / "plugin_config/win-tolva");
		std::ofstream(root / "plugin_config/win-tolva/config.ini")
			<< "[secure]\nleave_secure_mode_seconds=" << idle_leave_seconds << "\n";
		ASSERT_TRUE(set_root(owner_blue));

		opts.config_dir = (root / "plugin_config").string();
		opts.module_path = TOLVA_MODULE_PATH;
		opts.module_data = TOLVA_MODULE_DATA;
		opts.match_code = match_code;
		opts.games = {{game_hash, "Guest Game:" + (root / "games").string() + ":game.exe"}};
		// A private game: ended when the guest's time runs out.
		opts.privacy_games = {game_hash};
		ASSERT_TRUE(host_startup(opts) && host_create_output(opts) && host_start_output())
			<< "the test host did not start";
		started = true;
		ASSERT_TRUE(module_symbol("_Z12host_checkerPKcS0_PFbPvES1_", host_checker));
		ASSERT_TRUE(module_symbol("_Z13activity_tickb", activity_tick));
		ASSERT_TRUE(module_symbol("_Z17tunnel_socket_setiP8_GSocketPK8sockaddrbPKc",
					  tunnel_socket_set));
	}

	void TearDown() override
	{
		for (const std::string &p : {game_path, file_manager})
			for (uint32_t pid : processes_of(p))
				kill((pid_t)pid, SIGKILL);
		if (dock)
			plat::proc_terminate(dock);
		if (started) {
			host_stop_output();
			EXPECT_EQ(host_shutdown(), 0) << "libobs allocations leaked";
		}
		if (!HasFailure())
			fs::remove_all(dir);
	}

	// Asks (for up to 30 s) until the session's decoded frames end with
	// `want`; every frame decoded is then checked against `never`.
	void shows(player_session &s, rgb want, const rgb *never)
	{
		std::vector<rgb> all;
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		bool seen = false;
		while (!seen && std::chrono::steady_clock::now() < deadline) {
			seen = frame_centres(s.video.save(dir + "/video.es"), "h264", dir, &all) &&
			       near(all.back(), want);
			if (!seen)
				std::this_thread::sleep_for(std::chrono::milliseconds(200));
		}
		ASSERT_TRUE(seen) << (all.empty() ? rgb{} : all.back()) << " instead of " << want
				  << "; see " << dir;
		if (!never)
			return;
		for (size_t i = 0; i < all.size(); i++)
			ASSERT_FALSE(near(all[i], *never)) << "frame " << i << " shows " << all[i];
	}

	ServiceStub stub;
	fs::path root;
	std::string dir, game_path, file_manager;
	host_options opts;
	bool started = false;
	uint32_t dock = 0;
	void (*host_checker)(const char *, const char *, bool (*)(void *), void *) = nullptr;
	void (*activity_tick)(bool) = nullptr;
	tunnel_socket_set_fn tunnel_socket_set = nullptr;
};

TEST_F(GuestVisit, FromTheServicesWordToTheIdleReport)
{
	TOLVA_NEEDS_SEALED_PROCESSES();
	const std::string def = default_display();
	// The owner's desktop has a dock.
	dock = plat::proc_spawn({TOLVA_WINDOW_FIXTURE, "--type", "DOCK", "--title", "dock"}, "/", def);
	ASSERT_TRUE(eventually([&] { return window_visible(def, dock); }));

	// The service vouches for the guest: its token is the check of the
	// host's and the guest's identities, with a time limit.
	gchar *md5 = g_compute_checksum_for_string(
		G_CHECKSUM_MD5, (std::string(host_identity) + guest_identity).c_str(), -1);
	const std::string token = md5;
	g_free(md5);
	stub.plan(R"({"default": {"reply": {"tokens": [{"token": ")" + token +
		  R"(", "expire_in": )" + std::to_string(guest_seconds) + R"(, "membership": 0}]}}})");
	host_checker(host_identity, guest_identity, nullptr, nullptr);
	player_session guest(guest_identity, game_hash);
	ASSERT_TRUE(guest.p.connect(47990));
	ASSERT_TRUE(eventually([&] {
		return guest.command("/serverinfo").find("<PairStatus>1</PairStatus>") !=
		       std::string::npos;
	})) << "the guest was not vouched for";
	// Later checks change nothing.
	stub.plan("{}");

	// Secure mode: a private display of the host's, the dock hidden.
	std::string priv;
	ASSERT_TRUE(eventually([&] {
		priv = plat::desk_input_display();
		return priv != def;
	})) << "no private display";
	EXPECT_TRUE(eventually([&] { return !window_visible(def, dock); }));
	EXPECT_TRUE(plat::proc_is_running(dock));
	ASSERT_TRUE(set_root(private_orange, priv));

	// A program named like a file manager on the private display is ended.
	uint32_t files = plat::proc_spawn({file_manager, "--title", "Home"}, "/", priv);
	ASSERT_NE(files, 0u);
	EXPECT_TRUE(plat::proc_wait_ended(files, 15000)) << "the file manager still runs";

	// The guest plays: the private display, never the owner's.
	guest.p.finish();
	{
		player_session s(guest_identity, game_hash);
		ASSERT_NO_FATAL_FAILURE(s.open(""));
		ASSERT_NO_FATAL_FAILURE(s.play());
		ASSERT_NO_FATAL_FAILURE(shows(s, private_orange, &owner_blue));
	}
	// Its game runs on the private display and is what it sees.
	player_session g(guest_identity, game_hash);
	ASSERT_NO_FATAL_FAILURE(g.open("", {"/launch"}));
	ASSERT_TRUE(eventually([&] { return processes_of(game_path).size() == 1; }))
		<< "the game did not start";
	uint32_t game = processes_of(game_path)[0];
	EXPECT_TRUE(eventually([&] { return window_visible(priv, game); }));
	EXPECT_FALSE(window_visible(def, game));
	ASSERT_NO_FATAL_FAILURE(g.play());
	ASSERT_NO_FATAL_FAILURE(shows(g, game_green, &owner_blue));

	// The guest's time runs out on its connection over SIP (the socket of
	// tunnel slot 4; local connections are not timed): the connection is
	// closed and the game ends.
	g.p.finish();
	int player_end = tunnel_player_end(tunnel_socket_set, 4, "sip-guest");
	ASSERT_GE(player_end, 0);
	player_session remote(guest_identity, game_hash);
	remote.p.adopt(player_end);
	EXPECT_NE(remote.command("/serverinfo").find("<PairStatus>1</PairStatus>"),
		  std::string::npos);
	// A word every 2 s keeps the connection from idling out.
	bool closed = false;
	for (int i = 0; i < guest_seconds && !closed; i++) {
		remote.p.send(5, "OPTIONS " + remote.rtsp_url + " RTSP/1.0\r\nCSeq: 1" + remote.auth +
					 "\r\n\r\n");
		closed = remote.p.wait_closed(2);
	}
	EXPECT_TRUE(closed) << "the guest was not ended";
	EXPECT_TRUE(plat::proc_wait_ended(game, 10000)) << "the game outlived the guest";
	remote.p.finish();

	// The owner's player: still the private display while secure mode lasts.
	player_session owner(owner_id, game_hash, match_code);
	ASSERT_NO_FATAL_FAILURE(owner.open(""));
	ASSERT_NO_FATAL_FAILURE(owner.play());
	ASSERT_NO_FATAL_FAILURE(shows(owner, private_orange, &owner_blue));

	// Idle ticks: at 600 (300 s) the service is checked and told the
	// guest's host was idle, at twice the set seconds secure mode is left:
	// the default display again, the dock back.
	activity_tick(true);
	for (int i = 0; i < 2 * idle_leave_seconds; i++)
		activity_tick(false);
	EXPECT_EQ(plat::desk_input_display(), def);
	EXPECT_TRUE(eventually([&] { return window_visible(def, dock); }));
	ASSERT_NO_FATAL_FAILURE(shows(owner, owner_blue, nullptr));
	EXPECT_TRUE(eventually([&] {
		return received_with(stub, "token", token, R"({"idle_seconds":300})") >= 1;
	})) << test_text::read_file(root / "received.jsonl");
	owner.p.finish();

	// The private display ends with the host's session.
	host_stop_output();
	EXPECT_EQ(host_shutdown(), 0) << "libobs allocations leaked";
	started = false;
	xcb_connection_t *c = xcb_connect(priv.c_str(), nullptr);
	EXPECT_TRUE(xcb_connection_has_error(c)) << priv << " still answers";
	xcb_disconnect(c);
}

} // namespace
