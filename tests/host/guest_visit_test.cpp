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
#include "../unit/control_messages.h"
#include "../unit/missing_environment.h"
#include "desk.h"
#include "host_fixtures.h"
#include "module_symbols.h"
#include "tunnel_pair.h"
#include "proc.h"
#include "video_encoder.h"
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
		ASSERT_TRUE(module_symbol("_Z15restart_processPKc", restart_process));
		ASSERT_TRUE(module_symbol("_Z17tunnel_socket_setiP8_GSocketPK8sockaddrbPKc",
					  tunnel_socket_set));
	}

	// The service vouches for the guest with a time limit, which counts
	// from its reply; the guest's token.
	std::string vouch(const char *guest, int seconds)
	{
		gchar *md5 = g_compute_checksum_for_string(
			G_CHECKSUM_MD5, (std::string(host_identity) + guest).c_str(), -1);
		const std::string token = md5;
		g_free(md5);
		stub.plan(R"({"default": {"reply": {"tokens": [{"token": ")" + token +
			  R"(", "expire_in": )" + std::to_string(seconds) +
			  R"(, "membership": 0}]}}})");
		static std::atomic<bool> answered;
		answered = false;
		host_checker(host_identity, guest, [](void *) { return answered = true; }, nullptr);
		EXPECT_TRUE(eventually([] { return answered.load(); })) << "the service did not answer";
		return token;
	}

	// The guest's connection, once the service's word is in: its first
	// command that finds it paired starts the visit.
	bool vouched(player_session &s)
	{
		return eventually([&] {
			return s.command("/serverinfo").find("<PairStatus>1</PairStatus>") !=
			       std::string::npos;
		});
	}

	// Idle ticks until secure mode is left: the owner's desktop again.
	void leave_by_idleness()
	{
		activity_tick(true);
		for (int i = 0; i < 2 * idle_leave_seconds; i++)
			activity_tick(false);
	}

	void TearDown() override
	{
		video_encoder_set_frame_hook(nullptr);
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
	bool (*restart_process)(const char *) = nullptr;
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
	const std::string token = vouch(guest_identity, guest_seconds);
	player_session guest(guest_identity, game_hash);
	ASSERT_TRUE(guest.p.connect(47990));
	ASSERT_TRUE(vouched(guest)) << "the guest was not vouched for";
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
	// closed and the game ends. The service's word gives the guest its
	// seconds from here, however long the steps before took.
	g.p.finish();
	vouch(guest_identity, guest_seconds);
	stub.plan("{}");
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
	leave_by_idleness();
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

// The guest's time runs out while none of its connections is timed (it
// launched its game over a local one, still open): its private game ends
// with its visit all the same, and a launch that comes only after the end
// (a launch thread that lost the race with it) starts nothing.
TEST_F(GuestVisit, TheGuestsGameEndsWithItsTimeWithoutATimedConnection)
{
	TOLVA_NEEDS_SEALED_PROCESSES();
	vouch(guest_identity, 3600);
	player_session guest(guest_identity, game_hash);
	ASSERT_TRUE(guest.p.connect(47990));
	ASSERT_TRUE(vouched(guest)) << "the guest was not vouched for";
	guest.p.finish();
	player_session g(guest_identity, game_hash);
	ASSERT_NO_FATAL_FAILURE(g.open("", {"/launch"}));
	ASSERT_TRUE(eventually([&] { return processes_of(game_path).size() == 1; }))
		<< "the game did not start";
	uint32_t game = processes_of(game_path)[0];

	// The service's word: one second left.
	vouch(guest_identity, 1);
	stub.plan("{}");
	EXPECT_TRUE(eventually([&] { return !plat::proc_is_running(game); }))
		<< "the game outlived the guest";
	EXPECT_TRUE(restart_process(game_hash));
	EXPECT_TRUE(processes_of(game_path).empty()) << "a launch after the visit started the game";
	g.p.finish();
}

// Where the owner's pointer is on its own display.
bool owner_pointer(int *x, int *y)
{
	xcb_connection_t *c = xcb_connect(default_display().c_str(), nullptr);
	if (xcb_connection_has_error(c)) {
		xcb_disconnect(c);
		return false;
	}
	xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
	xcb_query_pointer_reply_t *r =
		xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
	bool ok = r != nullptr;
	if (ok) {
		*x = r->root_x;
		*y = r->root_y;
	}
	free(r);
	xcb_disconnect(c);
	return ok;
}

// The guest's pointer to the middle of its screen.
const std::vector<uint8_t> pointer_to_middle = control_messages::move(false, 32768, 32768);

// No private X server can be had (the Xvfb on PATH exits at once): the
// guest's visit does not go ahead. It is refused and reported to the
// service, decodes nothing, moves no pointer, and the owner's desktop stays
// as it was.
TEST_F(GuestVisit, WithoutAPrivateDesktopTheGuestIsRefused)
{
	TOLVA_NEEDS_SEALED_PROCESSES();
	const std::string def = default_display();
	dock = plat::proc_spawn({TOLVA_WINDOW_FIXTURE, "--type", "DOCK", "--title", "dock"}, "/", def);
	ASSERT_TRUE(eventually([&] { return window_visible(def, dock); }));
	int x0 = 0, y0 = 0, x = 0, y = 0;
	ASSERT_TRUE(owner_pointer(&x0, &y0));
	fake_xvfb broken("#!/bin/sh\nexit 1\n");

	// A guest of its own: one error report per guest reaches the service.
	const char *const refused = "guest-refused@sip.example.net";
	const std::string token = vouch(refused, 3600);
	player_session guest(refused, game_hash);
	guest.p.on_media = [&](uint8_t channel, uint8_t *rtp, size_t n) {
		if (channel == 0)
			guest.video.add(rtp, n);
	};
	ASSERT_TRUE(guest.p.connect(47990));
	// Vouched for, but refused while no private desktop can be had.
	std::string reply;
	ASSERT_TRUE(eventually([&] {
		reply = guest.command("/serverinfo");
		return received_with(stub, "token", token, R"({"error":"desktop_lock"})") >= 1;
	})) << test_text::read_file(root / "received.jsonl");
	EXPECT_EQ(reply.find("<PairStatus>1</PairStatus>"), std::string::npos) << reply;
	reply = guest.game_command("/launch");
	EXPECT_EQ(reply.find("status_code='200'"), std::string::npos) << reply;
	guest.p.send(5, "DESCRIBE " + guest.rtsp_url + " RTSP/1.0\r\nCSeq: 2" + guest.auth + "\r\n\r\n");
	guest.p.control(pointer_to_middle);
	EXPECT_TRUE(guest.p.wait_closed(30)) << "the guest's connection stays";
	EXPECT_EQ(guest.p.media_frames(0), 0);
	guest.p.finish();

	EXPECT_TRUE(processes_of(game_path).empty()) << "a game started for the guest";
	EXPECT_EQ(plat::desk_input_display(), def);
	EXPECT_TRUE(window_visible(def, dock));
	ASSERT_TRUE(owner_pointer(&x, &y));
	EXPECT_EQ(x, x0);
	EXPECT_EQ(y, y0);
	// The host streams all the same: the owner sees its own desktop.
	player_session owner(owner_id, game_hash, match_code);
	ASSERT_NO_FATAL_FAILURE(owner.open(""));
	ASSERT_NO_FATAL_FAILURE(owner.play());
	ASSERT_NO_FATAL_FAILURE(shows(owner, owner_blue, nullptr));
	owner.p.finish();
}

// The private X server ends during a visit of a guest that called: the
// guest is sent nothing of the owner's desktop and its visit ends; the next
// guest gets a new private desktop.
TEST_F(GuestVisit, APrivateXServerThatEndsEndsTheVisit)
{
	TOLVA_NEEDS_SEALED_PROCESSES();
	const std::string def = default_display();
	int x0 = 0, y0 = 0, x = 0, y = 0;
	ASSERT_TRUE(owner_pointer(&x0, &y0));
	vouch(guest_identity, 3600);
	// The guest's connection over SIP (tunnel slot 4): the module ends
	// such a connection when the guest's visit ends.
	player_session s(guest_identity, game_hash);
	s.p.on_media = [&](uint8_t channel, uint8_t *rtp, size_t n) {
		if (channel == 0)
			s.video.add(rtp, n);
	};
	int player_end = tunnel_player_end(tunnel_socket_set, 4, "sip-guest");
	ASSERT_GE(player_end, 0);
	s.p.adopt(player_end);
	ASSERT_TRUE(vouched(s)) << "the guest was not vouched for";
	std::string priv = plat::desk_input_display();
	ASSERT_NE(priv, def);
	ASSERT_TRUE(set_root(private_orange, priv));
	ASSERT_NO_FATAL_FAILURE(s.play());
	ASSERT_TRUE(s.p.control(pointer_to_middle));
	ASSERT_NO_FATAL_FAILURE(shows(s, private_orange, &owner_blue));

	std::vector<uint32_t> servers = own_private_servers();
	ASSERT_EQ(servers.size(), 1u);
	kill((pid_t)servers[0], SIGKILL);
	// The guest keeps moving its pointer (so its connection never idles
	// out) until the visit is ended.
	bool closed = false;
	for (int i = 0; i < 30 && !closed; i++) {
		s.p.control(pointer_to_middle);
		closed = s.p.wait_closed(1);
	}
	EXPECT_TRUE(closed) << "the visit went on";
	EXPECT_EQ(plat::desk_input_display(), def);
	std::vector<rgb> all;
	ASSERT_TRUE(frame_centres(s.video.save(dir + "/video.es"), "h264", dir, &all));
	for (size_t i = 0; i < all.size(); i++)
		ASSERT_FALSE(near(all[i], owner_blue)) << "frame " << i << " shows " << all[i];
	s.p.finish();
	ASSERT_TRUE(owner_pointer(&x, &y));
	EXPECT_EQ(x, x0);
	EXPECT_EQ(y, y0);

	// The next guest: a new private desktop.
	player_session next(guest_identity, game_hash);
	ASSERT_NO_FATAL_FAILURE(next.open(""));
	priv = plat::desk_input_display();
	ASSERT_NE(priv, def);
	ASSERT_EQ(own_private_servers().size(), 1u);
	ASSERT_TRUE(set_root(private_orange, priv));
	ASSERT_NO_FATAL_FAILURE(next.play());
	ASSERT_NO_FATAL_FAILURE(shows(next, private_orange, &owner_blue));
	next.p.finish();
}

// Visit after visit, the guest's first frame is its private desktop, never
// the owner's screen, which the capture showed until the guest came.
std::atomic<int> centre_luma{-1};
void note_centre(const struct encoder_frame *f)
{
	obs_encoder_t *e = host_video_encoder();
	uint32_t w = obs_encoder_get_width(e), h = obs_encoder_get_height(e);
	centre_luma = f->data[0][(size_t)(h / 2) * f->linesize[0] + w / 2];
}

TEST_F(GuestVisit, NoFirstFrameShowsTheOwner)
{
	TOLVA_NEEDS_SEALED_PROCESSES();
	const std::string def = default_display();
	vouch(guest_identity, 3600);
	player_session first(guest_identity, game_hash);
	ASSERT_TRUE(first.p.connect(47990));
	ASSERT_TRUE(vouched(first)) << "the guest was not vouched for";
	first.p.finish();
	ASSERT_TRUE(set_root(private_orange, plat::desk_input_display()));
	leave_by_idleness();
	video_encoder_set_frame_hook(note_centre);
	// The owner's blue and the private orange apart by their brightness.
	auto shows_owner = [] { return centre_luma.load() >= 0 && centre_luma.load() < 125; };
	for (int visit = 0; visit < 20; visit++) {
		SCOPED_TRACE("visit " + std::to_string(visit));
		ASSERT_TRUE(eventually(shows_owner)) << "the capture does not show the owner";
		player_session s(guest_identity, game_hash);
		ASSERT_NO_FATAL_FAILURE(s.open(""));
		ASSERT_NE(plat::desk_input_display(), def);
		ASSERT_NO_FATAL_FAILURE(s.play());
		std::vector<rgb> all;
		ASSERT_TRUE(eventually([&] {
			return frame_centres(s.video.save(dir + "/video.es"), "h264", dir, &all);
		})) << "nothing decoded";
		ASSERT_TRUE(near(all[0], private_orange)) << "the first frame shows " << all[0];
		for (size_t i = 0; i < all.size(); i++)
			ASSERT_FALSE(near(all[i], owner_blue)) << "frame " << i << " shows " << all[i];
		s.p.finish();
		leave_by_idleness();
		EXPECT_EQ(plat::desk_input_display(), def);
	}
	video_encoder_set_frame_hook(nullptr);
}

} // namespace
