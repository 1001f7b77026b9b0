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
#include "desktop_scene.h"
#include "game_capture.h"
#include "enet_player.h"
#include "rtsp_play.h"
#include "../unit/control_messages.h"
#include "host_end.h"
#include "../unit/missing_environment.h"
#include "desk.h"
#include "host_fixtures.h"
#include "module_symbols.h"
#include "tunnel_pair.h"
#include "proc.h"
#include "video_encoder.h"
#include "video_mode.h"
#include "win.h"

#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

// After everything else: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace fs = std::filesystem;
using namespace screen_player;

namespace {

const char *const match_code = "1357";
const char *const owner_id = "owner-device-0123456789";
const char *const host_identity = "host-7f3a@sip.example.net";
const char *const guest_identity = "guest-51c2@sip.example.net";
const char *const game_hash = "guest-game";
// A game of the owner's, not private.
const char *const owner_game_hash = "owner-game";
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
		owner_game_path = (root / "games/owner.exe").string();
		fs::copy_file(TOLVA_WINDOW_GAME, owner_game_path);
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
		opts.games = {{game_hash, "Guest Game:" + (root / "games").string() + ":game.exe"},
			      {owner_game_hash, "Owner Game:" + (root / "games").string() + ":owner.exe"}};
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

	// The guest vouched for and its private display painted orange; then
	// idle ticks leave secure mode: the capture shows the owner's again.
	void vouch_and_paint_private()
	{
		vouch(guest_identity, 3600);
		player_session first(guest_identity, game_hash);
		ASSERT_TRUE(first.p.connect(47990));
		ASSERT_TRUE(vouched(first)) << "the guest was not vouched for";
		first.p.finish();
		ASSERT_TRUE(set_root(private_orange, plat::desk_input_display()));
		leave_by_idleness();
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
		desktop_scene_set_repoint_hook(nullptr);
		game_capture_set_release_hook(nullptr);
		for (const std::string &p : {game_path, owner_game_path, file_manager})
			for (uint32_t pid : processes_of(p))
				kill((pid_t)pid, SIGKILL);
		if (dock)
			plat::proc_terminate(dock);
		if (started) {
			EXPECT_EQ(host_end_watched(), 0) << "libobs allocations leaked";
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
	std::string dir, game_path, owner_game_path, file_manager;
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
	EXPECT_EQ(host_end_watched(), 0) << "libobs allocations leaked";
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
	// A reply that is late is read before the guest asks again: every
	// later reply then answers the request it was read for.
	std::string reply;
	bool owed = false;
	ASSERT_TRUE(eventually([&] {
		reply = owed ? guest.p.reply() : guest.command("/serverinfo");
		owed = reply.empty();
		return received_with(stub, "token", token, R"({"error":"desktop_lock"})") >= 1;
	})) << test_text::read_file(root / "received.jsonl");
	if (owed)
		reply = guest.p.reply();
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

// Visit after visit, the guest's frames show its private desktop, never what
// the output showed of the owner's until the guest came.
std::atomic<int> centre_luma{-1};
// Also away from the centre, where a pointer in the middle of the screen
// does not hide the desktop.
std::atomic<int> aside_luma{-1};
void note_centre(const struct encoder_frame *f)
{
	obs_encoder_t *e = host_video_encoder();
	uint32_t w = obs_encoder_get_width(e), h = obs_encoder_get_height(e);
	centre_luma = f->data[0][(size_t)(h / 2) * f->linesize[0] + w / 2];
	aside_luma = f->data[0][(size_t)(h / 4) * f->linesize[0] + w / 4];
}

// A game capture that lets go of the owner's window late: it goes on
// capturing it for 300 ms after it could have noticed the guest's desktop.
std::atomic<bool> late_armed{false};
std::atomic<int64_t> late_since{0};
bool late_release(void)
{
	if (!late_armed)
		return true;
	const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
				    std::chrono::steady_clock::now().time_since_epoch())
				    .count();
	int64_t since = 0;
	late_since.compare_exchange_strong(since, now);
	if (now - late_since.load() < 300)
		return false;
	late_since = 0;
	late_armed = false;
	return true;
}

// The owner's game: a window of its own colour on the owner's display.
const rgb owner_game_pink = {0xFF, 0xD0, 0xF0};

// What the output shows when the guest comes: the owner's screen (the
// guest's first frame is then its private desktop), or the owner's game in
// its scene, whose capture lets go of the game's window late.
TEST_F(GuestVisit, NoFrameShowsWhatTheOutputShowedOfTheOwner)
{
	TOLVA_NEEDS_SEALED_PROCESSES();
	const std::string def = default_display();
	const char *visits_env = getenv("TOLVA_GUEST_VISITS");
	const struct {
		const char *name;
		bool game;
		int visits;
	} cases[] = {
		{"the owner's screen", false, 20},
		{"the owner's game, let go of late", true, 10},
	};
	ASSERT_NO_FATAL_FAILURE(vouch_and_paint_private());
	video_encoder_set_frame_hook(note_centre);
	game_capture_set_release_hook(late_release);
	// The encoder's frames tell the owner's blue, the private orange and
	// the game's pink apart by their brightness. The game's window covers a
	// quarter of the owner's screen, the game's scene the whole picture.
	auto shows_owner = [] { return centre_luma.load() >= 0 && centre_luma.load() < 125; };
	auto shows_game = [] { return aside_luma.load() > 185 && centre_luma.load() > 185; };
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const int visits = visits_env ? atoi(visits_env) : c.visits;
		for (int visit = 0; visit < visits; visit++) {
			SCOPED_TRACE("visit " + std::to_string(visit));
			// The owner plays its game (again: the idle duties after a
			// guest's visit end the games).
			if (c.game && processes_of(owner_game_path).empty()) {
				const std::string color = hex_color(owner_game_pink).substr(1);
				ASSERT_NE(plat::proc_spawn({owner_game_path, "--color", color}, "/", def), 0u);
			}
			ASSERT_TRUE(eventually(c.game ? shows_game : shows_owner))
				<< "the output does not show the owner's " << (c.game ? "game" : "screen")
				<< " (" << centre_luma.load() << ", " << aside_luma.load() << ")";
			late_armed = c.game;
			player_session s(guest_identity, game_hash);
			ASSERT_NO_FATAL_FAILURE(s.open(""));
			ASSERT_NE(plat::desk_input_display(), def);
			ASSERT_NO_FATAL_FAILURE(s.play());
			std::vector<rgb> all;
			ASSERT_TRUE(eventually([&] {
				return frame_centres(s.video.save(dir + "/video.es"), "h264", dir, &all) &&
				       near(all.back(), private_orange);
			})) << "the private desktop was not decoded";
			EXPECT_FALSE(late_armed) << "the game's capture never let go";
			if (!c.game) {
				ASSERT_TRUE(near(all[0], private_orange)) << "the first frame shows " << all[0];
			}
			for (size_t i = 0; i < all.size(); i++) {
				ASSERT_FALSE(near(all[i], owner_blue)) << "frame " << i << " shows " << all[i];
				ASSERT_FALSE(near(all[i], owner_game_pink)) << "frame " << i << " shows " << all[i];
			}
			s.p.finish();
			leave_by_idleness();
			EXPECT_EQ(plat::desk_input_display(), def);
		}
		for (uint32_t pid : processes_of(owner_game_path))
			kill((pid_t)pid, SIGKILL);
	}
	game_capture_set_release_hook(nullptr);
	video_encoder_set_frame_hook(nullptr);
}

// A capture that lags behind the switch: when it is about to follow the
// private desktop it stalls 300 ms first and renders the owner's screen once
// more, which libobs then hands on again and again with the due times of the
// frames it could not render; and an encoder slower than the frame rate, so
// that libobs drops frames and repeats older ones in their place.
std::atomic<bool> lag_armed{false};
bool lagging_repoint(void)
{
	if (!lag_armed.exchange(false))
		return true;
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	return false;
}
void slow_encoder(const struct encoder_frame *f)
{
	note_centre(f);
	std::this_thread::sleep_for(std::chrono::milliseconds(25));
}

// What a player gets on two loopback UDP ports (video, audio): the video
// rebuilt into a bitstream, the audio dropped.
struct udp_media {
	int fd[2] = {-1, -1};
	uint16_t port[2] = {0, 0};
	bitstream video;
	std::atomic<bool> stop{false};
	std::thread reader;

	udp_media()
	{
		for (int i = 0; i < 2; i++)
			fd[i] = rtp_relay::udp_bound(0, &port[i]);
		reader = std::thread([this] {
			std::vector<uint8_t> buf(65536);
			while (!stop) {
				pollfd p[2] = {{fd[0], POLLIN, 0}, {fd[1], POLLIN, 0}};
				if (poll(p, 2, 50) <= 0)
					continue;
				for (int i = 0; i < 2; i++) {
					ssize_t n = (p[i].revents & POLLIN) ? recv(fd[i], buf.data(), buf.size(), 0) : -1;
					if (i == 0 && n > 0)
						video.add(buf.data(), (size_t)n);
				}
			}
		});
	}
	~udp_media()
	{
		stop = true;
		reader.join();
		for (int f : fd)
			if (f >= 0)
				close(f);
	}
};

// A guest over ENet: its commands on an HTTP peer (connect type 3), RTSP on
// a peer of connect type 1 (media over UDP; RTSP without Authorization, which
// ENet does not need) or 5 (media interleaved on the peer, which the tool
// hands to our UDP ports; RTSP with Authorization).
struct enet_guest {
	enet_player p;
	udp_media media;
	const std::string id;
	const int type;

	// On the local server, or on a call's socket given its port.
	enet_guest(const char *identity, int connect_type, int port = 47990)
		: p(nullptr, {}, port), id(identity), type(connect_type)
	{
	}

	std::string rtsp(const std::string &head, int cseq, const std::string &extra = "",
			 std::string *body = nullptr)
	{
		const std::string auth = type == 5 ? "\\r\\nAuthorization: " + id : "";
		return p.rtsp(1, head + " RTSP/1.0\\r\\nCSeq: " + std::to_string(cseq) + extra + auth,
			      body);
	}

	void play()
	{
		ASSERT_NO_FATAL_FAILURE(open());
		ASSERT_NO_FATAL_FAILURE(stream());
	}

	// The guest known on its commands' peer, and its RTSP peer connected,
	// which carries the client's viewport lines (`client_sdp`), if any.
	// Over a call the host takes the call's socket within half a second.
	void open(const std::string &client_sdp = "")
	{
		ASSERT_TRUE(p.tool.running());
		ASSERT_EQ(p.tool.ask("connect 0 3 10000"), "connected 0");
		std::string info = p.command(0, "/serverinfo?uniqueid=" + id);
		ASSERT_NE(info.find("<PairStatus>1</PairStatus>"), std::string::npos) << info;
		ASSERT_TRUE(p.connect(1, type));
		if (!client_sdp.empty()) {
			ASSERT_TRUE(p.send(1, peer_text_escape(client_sdp)));
		}
	}

	// DESCRIBE, SETUP and PLAY of both streams.
	void stream()
	{
		std::string sdp, reply = rtsp(std::string("DESCRIBE ") + rtsp_url, 2, "", &sdp);
		ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
		std::string session;
		int server_port[2] = {0, 0};
		for (int stream : {0, 1}) {
			std::string transport =
				type == 5 ? std::string("RTP/AVP/TCP;unicast;interleaved=0-1")
					  : "RTP/AVP/UDP;unicast;client_port=" + std::to_string(media.port[stream]) +
						    "-" + std::to_string(media.port[stream] + 1);
			reply = rtsp(std::string("SETUP ") + rtsp_url + "/streamid=" + (stream ? "audio" : "video"), 3 + stream,
				     "\\r\\nTransport: " + transport +
					     (session.empty() ? "" : "\\r\\nSession: " + session));
			ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
			session = between(reply, "Session: ", "\r\n");
			server_port[stream] = atoi(between(reply, "server_port=", "-").c_str());
		}
		if (type == 5)
			ASSERT_EQ(p.tool.ask("forward 1 " + std::to_string(media.port[0]) + " " +
					     std::to_string(media.port[1])),
				  "forwarding 1");
		for (int stream : {0, 1}) {
			reply = rtsp(std::string("PLAY ") + rtsp_url + "/streamid=" + (stream ? "audio" : "video"), 5 + stream,
				     "\\r\\nSession: " + session);
			ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
		}
		// Over UDP the player's first datagrams open the way.
		for (int stream : {0, 1})
			if (type == 1)
				rtp_relay::send_to(media.fd[stream], "x", 1, (uint16_t)server_port[stream]);
	}

	void finish()
	{
		p.tool.ask("disconnect 1 0");
		p.tool.ask("disconnect 0 0");
	}
};

// Visit after visit, on every carrier, with a capture that lags behind the
// switch and repeats the owner's last frame: the guest's first frame is its
// private desktop, and no frame it gets shows the owner's screen. Over ENet
// with an RTSP-only peer (connect type 1) whose requests carry no
// Authorization, with a peer of connect type 5 whose requests do, and on the
// framed stream (TCP).
TEST_F(GuestVisit, NoCarrierShowsTheOwnerWhileTheCaptureLags)
{
	TOLVA_NEEDS_SEALED_PROCESSES();
	const std::string def = default_display();
	const char *visits_env = getenv("TOLVA_GUEST_VISITS");
	const int visits = visits_env ? atoi(visits_env) : 6;
	ASSERT_NO_FATAL_FAILURE(vouch_and_paint_private());
	desktop_scene_set_repoint_hook(lagging_repoint);
	video_encoder_set_frame_hook(slow_encoder);
	auto shows_owner = [] { return aside_luma.load() >= 0 && aside_luma.load() < 125; };
	const char *const carriers[] = {"ENet connect type 1 without Authorization",
					"ENet connect type 5 with Authorization", "framed stream"};
	for (int visit = 0; visit < visits; visit++) {
		const int carrier = visit % 3;
		SCOPED_TRACE("visit " + std::to_string(visit) + ", " + carriers[carrier]);
		ASSERT_TRUE(eventually(shows_owner)) << "the capture does not show the owner";
		lag_armed = true;
		std::vector<rgb> all;
		auto decoded = [&](bitstream &video) {
			return frame_centres(video.save(dir + "/video.es"), "h264", dir, &all) && all.size() >= 10;
		};
		if (carrier < 2) {
			enet_guest g(guest_identity, carrier == 0 ? 1 : 5);
			ASSERT_NO_FATAL_FAILURE(g.play());
			ASSERT_TRUE(eventually([&] {
				g.p.tool.ask("idle 100");
				return decoded(g.media.video);
			})) << "nothing decoded";
			g.finish();
		} else {
			player_session s(guest_identity, game_hash);
			ASSERT_NO_FATAL_FAILURE(s.open(""));
			ASSERT_NO_FATAL_FAILURE(s.play());
			ASSERT_TRUE(eventually([&] { return decoded(s.video); })) << "nothing decoded";
			s.p.finish();
		}
		EXPECT_FALSE(lag_armed) << "the capture never followed the guest's desktop";
		ASSERT_TRUE(near(all[0], private_orange)) << "the first frame shows " << all[0];
		for (size_t i = 0; i < all.size(); i++)
			ASSERT_FALSE(near(all[i], owner_blue)) << "frame " << i << " shows " << all[i];
		ASSERT_TRUE(eventually([] { return rtsp_client_count() == 0; }));
		leave_by_idleness();
		EXPECT_EQ(plat::desk_input_display(), def);
	}
	desktop_scene_set_repoint_hook(nullptr);
	video_encoder_set_frame_hook(nullptr);
}

// An X display as the test sees it: where its pointer is and which keys are
// down (each a round trip to its server).
struct x_screen {
	Display *d;

	explicit x_screen(const std::string &name) : d(XOpenDisplay(name.c_str())) {}
	~x_screen()
	{
		if (d)
			XCloseDisplay(d);
	}
	x_screen(const x_screen &) = delete;

	std::array<int, 2> pointer()
	{
		Window root, child;
		int x = -1, y = -1, wx, wy;
		unsigned mask;
		XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
		return {x, y};
	}
	// The pointer's buttons held (Button1Mask and so on).
	unsigned buttons()
	{
		Window root, child;
		int x, y, wx, wy;
		unsigned mask = 0;
		XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
		return mask & (Button1Mask | Button2Mask | Button3Mask);
	}
	std::array<char, 32> keys()
	{
		std::array<char, 32> k = {};
		XQueryKeymap(d, k.data());
		return k;
	}
	bool key_down(KeySym sym)
	{
		KeyCode code = XKeysymToKeycode(d, sym);
		std::array<char, 32> k = keys();
		return code && (k[code / 8] & (1 << (code % 8)));
	}
	// Where an absolute move (0 to 65535 across the screen) puts the pointer.
	std::array<int, 2> spot(int x, int y)
	{
		int s = DefaultScreen(d);
		return {(int)(((int64_t)x * DisplayWidth(d, s) + 32768) >> 16),
			(int)(((int64_t)y * DisplayHeight(d, s) + 32768) >> 16)};
	}
};

// How a player comes to the host: the framed stream or ENet, over a call
// (the socket the SIP client hands to a tunnel slot: 4 for the framed
// stream, 1 for ENet's datagrams) or on the local network (port 47990).
struct carrier {
	const char *name;
	bool enet;
	bool call;
};

// What the module offers the tests of carriers.
struct carrier_api {
	tunnel_socket_set_fn tunnel_socket_set = nullptr;
	bool (*tunnel_socket_is_ready)(int) = nullptr;
	int (*session_count_paired_for_player)(uint32_t) = nullptr;
};

// The module's functions for the tests of carriers, and the owner's device
// paired for good with the match code (its pairing session gone again).
void carriers_with_paired_owner(tunnel_socket_set_fn set, carrier_api *api)
{
	api->tunnel_socket_set = set;
	ASSERT_TRUE(module_symbol("_Z22tunnel_socket_is_readyi", api->tunnel_socket_is_ready));
	ASSERT_TRUE(module_symbol("_Z31session_count_paired_for_playerj",
				  api->session_count_paired_for_player));
	{
		player_session pairing(owner_id, game_hash, match_code);
		ASSERT_NO_FATAL_FAILURE(pairing.open(""));
	}
	ASSERT_TRUE(eventually([&] { return api->session_count_paired_for_player(0) == 0; }));
}

// ENet over a call: the host's end of the call's path, a loopback UDP socket
// handed to tunnel slot 1 as the SIP client hands a call's socket over. Its
// port (where the player's ENet goes), or 0 when the socket or the slot
// failed; `*socket` gets the test's reference either way (or NULL).
int enet_call(tunnel_socket_set_fn tunnel_socket_set, const char *caller, GSocket **socket)
{
	*socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP,
			       nullptr);
	GInetAddress *loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
	GSocketAddress *any_port = g_inet_socket_address_new(loopback, 0);
	bool bound = *socket && g_socket_bind(*socket, any_port, FALSE, nullptr);
	g_object_unref(any_port);
	g_object_unref(loopback);
	GSocketAddress *local = bound ? g_socket_get_local_address(*socket, nullptr) : nullptr;
	if (!local)
		return 0;
	int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
	g_object_unref(local);
	return tunnel_socket_set(1, *socket, nullptr, true, caller) ? port : 0;
}

// One player's connection over a carrier: its HTTP-style requests and its
// control messages, as a client of that carrier sends them. Over ENet the
// requests go on a peer of connect type 3 and the control messages, once the
// player is known, on one of type 2.
struct carrier_player {
	const carrier how;
	const carrier_api &api;
	framed_player framed;
	std::unique_ptr<EnetPeerProcess> tool;
	GSocket *call_socket = nullptr; // ENet over a call: the host's end
	bool control_peer = false;

	carrier_player(const carrier &c, const carrier_api &a) : how(c), api(a) {}
	~carrier_player()
	{
		tool.reset();
		if (call_socket)
			g_object_unref(call_socket);
	}

	// Calls (the caller's SIP identity goes with the call) or connects;
	// `bind_to`: the address of an ENet player on the local network.
	bool dial(const char *caller, const char *bind_to = nullptr)
	{
		if (!how.enet) {
			if (!how.call)
				return framed.connect(47990);
			int fd = tunnel_player_end(api.tunnel_socket_set, 4, caller);
			if (fd < 0)
				return false;
			framed.adopt(fd);
			return true;
		}
		int port = 47990;
		if (how.call && !(port = enet_call(api.tunnel_socket_set, caller, &call_socket)))
			return false;
		tool = std::make_unique<EnetPeerProcess>("127.0.0.1", port, bind_to);
		// The host's ENet over a call takes its socket from the slot
		// within half a second.
		return tool->running() && tool->ask("connect 0 3 10000") == "connected 0";
	}

	std::string command(const std::string &request)
	{
		if (!how.enet)
			return framed.command(request);
		return enet_requests<EnetPeerProcess>(*tool).command(0, request);
	}

	// Asks until the host knows the player (a vouched guest, a paired
	// owner); over ENet its control peer then connects.
	bool identify(const std::string &id)
	{
		if (!eventually([&] {
			    return command("/serverinfo?uniqueid=" + id)
					   .find("<PairStatus>1</PairStatus>") != std::string::npos;
		    }))
			return false;
		if (how.enet)
			control_peer = tool->ask("connect 1 2") == "connected 1";
		return !how.enet || control_peer;
	}

	bool control(const std::vector<uint8_t> &m)
	{
		if (!how.enet)
			return framed.control(m);
		return tool->ask("send 1 0 " + peer_text_escape(std::string(m.begin(), m.end()))) ==
		       "sent 1";
	}

	// Keeps the link going while the test waits: ENet's acknowledgements,
	// and on the framed stream a word now and then (a control message of
	// no known type), as the host ends a framed stream silent for 11 s.
	void keep()
	{
		if (tool) {
			tool->ask("idle 10");
			return;
		}
		auto now = std::chrono::steady_clock::now();
		if (framed_said + std::chrono::seconds(1) > now)
			return;
		framed_said = now;
		framed.control(control_messages::message(0x0999));
	}
	std::chrono::steady_clock::time_point framed_said{};

	// Hangs up; true once the host has let go of the player: the framed
	// stream's session is ended, ENet's peers are gone (over a call the
	// host ends the call's session after ten silent seconds and empties
	// its tunnel slots).
	// `others`: the player 0 sessions of other carriers that may stay.
	bool hang_up(int others = 0)
	{
		if (!how.enet) {
			framed.finish();
			return eventually(
				[&] { return api.session_count_paired_for_player(0) <= others; });
		}
		bool gone = (!control_peer || tool->ask("disconnect 1 0") == "disconnected 1") &&
			    tool->ask("disconnect 0 0") == "disconnected 0";
		tool.reset();
		return gone && (!how.call || eventually([&] { return !api.tunnel_socket_is_ready(1); }, 60));
	}
};

// After a guest's visit on any carrier the owner has its own keyboard and
// mouse: on each carrier a vouched guest calls or connects (its command
// starts secure mode), moves the pointer and presses and releases a key on
// the private display only, and hangs up; idle ticks leave secure mode; then
// the owner, paired with the match code (no time limit), comes over the same
// carrier: each of its ten pointer moves and ten key presses reaches the
// owner's display, where the key is down until its release, and nothing of
// it reaches the private display, whose X server still runs. The carrier
// threads are the ones that handled the guest's messages.
TEST_F(GuestVisit, TheOwnersInputReachesItsDisplayAfterAGuestOnEveryCarrier)
{
	TOLVA_NEEDS_SEALED_PROCESSES();
	carrier_api api;
	ASSERT_NO_FATAL_FAILURE(carriers_with_paired_owner(tunnel_socket_set, &api));
	const std::string def = default_display();
	x_screen owner_screen(def);
	ASSERT_NE(owner_screen.d, nullptr);

	const carrier carriers[] = {
		{"framed stream over a call", false, true},
		{"ENet over a call", true, true},
		{"framed stream on TCP 47990", false, false},
		{"ENet on UDP 47990", true, false},
	};
	for (size_t k = 0; k < std::size(carriers); k++) {
		const carrier &how = carriers[k];
		SCOPED_TRACE(how.name);
		vouch(guest_identity, 3600);
		std::string priv;
		{
			carrier_player guest(how, api);
			ASSERT_TRUE(guest.dial("sip-guest"));
			ASSERT_TRUE(guest.identify(guest_identity)) << "the guest was not vouched for";
			priv = plat::desk_input_display();
			ASSERT_NE(priv, def) << "no secure mode";
			x_screen private_screen(priv);
			ASSERT_NE(private_screen.d, nullptr) << priv;
			const std::array<int, 2> owner_at = owner_screen.pointer();
			// A spot of its own on each carrier: the pointer was not
			// there before.
			const int gx = 6000 + 9000 * (int)k, gy = 52000 - 8000 * (int)k;
			const std::array<int, 2> guest_spot = private_screen.spot(gx, gy);
			ASSERT_TRUE(guest.control(control_messages::move(false, gx, gy)));
			EXPECT_TRUE(eventually([&] {
				guest.keep();
				return private_screen.pointer() == guest_spot;
			})) << "the guest's pointer move did not reach its display";
			EXPECT_EQ(owner_screen.pointer(), owner_at) << "the guest moved the owner's pointer";
			ASSERT_TRUE(guest.control(control_messages::key(3, 0x5A, 0)));
			EXPECT_TRUE(eventually([&] {
				guest.keep();
				return private_screen.key_down(XK_z);
			})) << "the guest's key did not reach its display";
			EXPECT_FALSE(owner_screen.key_down(XK_z)) << "the guest's key reached the owner";
			ASSERT_TRUE(guest.control(control_messages::key(4, 0x5A, 0)));
			EXPECT_TRUE(eventually([&] {
				guest.keep();
				return !private_screen.key_down(XK_z);
			}));
			ASSERT_TRUE(guest.hang_up()) << "the host kept the guest";
		}
		leave_by_idleness();
		ASSERT_TRUE(eventually([&] { return plat::desk_input_display() == def; }))
			<< "secure mode was not left";

		x_screen private_screen(priv);
		ASSERT_NE(private_screen.d, nullptr) << "the private X server is gone: " << priv;
		const std::array<int, 2> private_before = private_screen.pointer();
		const std::array<char, 32> private_keys_before = private_screen.keys();
		carrier_player owner(how, api);
		ASSERT_TRUE(owner.dial("sip-owner", "127.0.0.2"));
		// A new word of the service about the guest's time comes while the
		// owner has not said who it is yet; the carrier has handled a
		// request of the owner's since (its answer came), and the owner is
		// still welcome.
		vouch(guest_identity, 1800);
		EXPECT_NE(owner.command("/serverinfo").find("<PairStatus>0</PairStatus>"),
			  std::string::npos);
		ASSERT_TRUE(owner.identify(owner_id)) << "the owner is not known";

		// Each input is waited for until it shows on either display.
		int reached = 0, aside = 0;
		for (int i = 0; i < 10; i++) {
			SCOPED_TRACE("input " + std::to_string(i));
			std::array<int, 2> private_at = private_screen.pointer();
			std::array<char, 32> private_keys = private_screen.keys();
			auto private_touched = [&] {
				return private_screen.pointer() != private_at ||
				       private_screen.keys() != private_keys;
			};
			// Ten spots apart from each other: none is where the
			// pointer is before its move.
			const int x = 3000 + 6500 * i, y = 62000 - 6000 * i;
			const std::array<int, 2> spot = owner_screen.spot(x, y);
			ASSERT_TRUE(owner.control(control_messages::move(false, x, y)));
			eventually([&] {
				owner.keep();
				return owner_screen.pointer() == spot || private_touched();
			});
			const bool moved = owner_screen.pointer() == spot, moved_aside = private_touched();
			EXPECT_TRUE(moved) << "the owner's pointer move did not reach its display";
			EXPECT_FALSE(moved_aside) << "the owner's pointer move reached the private display";

			private_at = private_screen.pointer();
			private_keys = private_screen.keys();
			const KeySym sym = XK_a + i;
			const uint8_t vk = (uint8_t)(0x41 + i);
			ASSERT_TRUE(owner.control(control_messages::key(3, vk, 0)));
			eventually([&] {
				owner.keep();
				return owner_screen.key_down(sym) || private_touched();
			});
			const bool down = owner_screen.key_down(sym), pressed_aside = private_touched();
			EXPECT_TRUE(down) << "the owner's key press did not reach its display";
			EXPECT_FALSE(pressed_aside) << "the owner's key press reached the private display";
			ASSERT_TRUE(owner.control(control_messages::key(4, vk, 0)));
			EXPECT_TRUE(eventually([&] {
				owner.keep();
				return !owner_screen.key_down(sym) && private_screen.keys() == private_keys;
			})) << "the key stays down";
			reached += (moved && !moved_aside) + (down && !pressed_aside);
			aside += moved_aside + pressed_aside;
		}
		EXPECT_EQ(reached, 20) << "of the owner's 10 moves and 10 key presses reached its "
					  "display alone; "
				       << aside << " reached the private display";
		EXPECT_EQ(private_screen.pointer(), private_before) << "the private pointer moved";
		EXPECT_EQ(private_screen.keys(), private_keys_before) << "a private key is down";
		ASSERT_TRUE(owner.hang_up()) << "the host kept the owner";
	}
}

// The owner and a guest play as player 0 at the same time, each on its own
// carrier (the owner on the local network, the guest over a call), each
// from a thread of its own, as fast as its carrier takes: the owner moves
// its pointer in the left part of the screen, presses "o" and the left
// button, the guest in the right part, "g" and the right button. A watcher
// looks at both displays all the while: no position of the guest's shows
// on the owner's display, none of the owner's on the private one, no key
// or button but the sender's own is down on either. Then a client of the
// private display grabs its server: the owner's input goes on reaching the
// owner's display and the guest's carrier answers, and the guest's input
// arrives once the grab ends. Once both have gone no key or button is left
// down.
TEST_F(GuestVisit, TheOwnerAndAGuestPlayAtOnceEachOnItsOwnDisplay)
{
	TOLVA_NEEDS_SEALED_PROCESSES();
	carrier_api api;
	ASSERT_NO_FATAL_FAILURE(carriers_with_paired_owner(tunnel_socket_set, &api));
	const std::string def = default_display();

	const carrier owners[] = {
		{"the owner on TCP 47990", false, false},
		{"the owner on ENet 47990", true, false},
	};
	const carrier guests[] = {
		{"the guest on the framed stream over a call", false, true},
		{"the guest on ENet over a call", true, true},
	};
	// TOLVA_FLOOD_MESSAGES sets how many each sends (for longer runs by
	// hand).
	const char *flood = getenv("TOLVA_FLOOD_MESSAGES");
	const int messages = flood && atoi(flood) > 0 ? atoi(flood) : 600;
	for (const carrier &owner_how : owners) {
		for (const carrier &guest_how : guests) {
			SCOPED_TRACE(std::string(owner_how.name) + ", " + guest_how.name);
			vouch(guest_identity, 3600);
			carrier_player guest(guest_how, api), owner(owner_how, api);
			ASSERT_TRUE(guest.dial("sip-guest"));
			ASSERT_TRUE(guest.identify(guest_identity)) << "the guest was not vouched for";
			const std::string priv = plat::desk_input_display();
			ASSERT_NE(priv, def) << "no secure mode";
			ASSERT_TRUE(owner.dial("sip-owner", "127.0.0.2"));
			ASSERT_TRUE(owner.identify(owner_id)) << "the owner is not known";

			x_screen owner_screen(def), private_screen(priv);
			ASSERT_NE(owner_screen.d, nullptr);
			ASSERT_NE(private_screen.d, nullptr) << priv;
			// Each pointer in its sender's part first (sent again until
			// it shows).
			ASSERT_TRUE(eventually([&] {
				owner.control(control_messages::move(false, 9000, 30000));
				guest.control(control_messages::move(false, 50000, 30000));
				owner.keep();
				guest.keep();
				return owner_screen.pointer() == owner_screen.spot(9000, 30000) &&
				       private_screen.pointer() == private_screen.spot(50000, 30000);
			})) << "a first move did not reach its display: the owner's pointer at "
			    << owner_screen.pointer()[0] << "," << owner_screen.pointer()[1]
			    << ", the guest's at " << private_screen.pointer()[0] << ","
			    << private_screen.pointer()[1];
			const std::array<char, 32> owner_keys = owner_screen.keys(),
						   private_keys = private_screen.keys();
			const KeyCode owner_key = XKeysymToKeycode(owner_screen.d, XK_o);
			const KeyCode guest_key = XKeysymToKeycode(private_screen.d, XK_g);
			const int half = owner_screen.spot(32768, 0)[0];

			std::atomic<bool> watching{true};
			size_t looks = 0, guest_seen = 0, owner_seen = 0, owner_stray_keys = 0,
			       private_stray_keys = 0, owner_stray_buttons = 0,
			       private_stray_buttons = 0;
			// Keys down on a display other than `allowed` and not down
			// before.
			auto stray_keys = [](const std::array<char, 32> &now,
					     const std::array<char, 32> &before, KeyCode allowed) {
				size_t n = 0;
				for (int code = 8; code < 256; code++) {
					bool down = now[code / 8] & (1 << (code % 8));
					bool was = before[code / 8] & (1 << (code % 8));
					n += down && !was && code != allowed;
				}
				return n;
			};
			std::thread watcher([&] {
				x_screen o(def), p(priv);
				while (watching) {
					looks++;
					guest_seen += o.pointer()[0] > half;
					owner_seen += p.pointer()[0] < half;
					owner_stray_keys += stray_keys(o.keys(), owner_keys, owner_key);
					private_stray_keys += stray_keys(p.keys(), private_keys, guest_key);
					owner_stray_buttons += (o.buttons() & ~Button1Mask) != 0;
					private_stray_buttons += (p.buttons() & ~Button3Mask) != 0;
				}
			});
			auto play = [&](carrier_player &who, int x_from, uint8_t vk, uint32_t button,
					bool *ok) {
				*ok = true;
				for (int i = 0; i < messages && *ok; i++) {
					std::vector<uint8_t> m;
					if (i % 7 == 3)
						m = control_messages::key(3, vk, 0);
					else if (i % 7 == 4)
						m = control_messages::key(4, vk, 0);
					else if (i % 7 == 5)
						m = control_messages::button(8, button);
					else if (i % 7 == 6)
						m = control_messages::button(9, button);
					else
						m = control_messages::move(false, x_from + (i * 97) % 20000,
									   4000 + (i * 389) % 56000);
					*ok = who.control(m);
				}
			};
			bool owner_ok = false, guest_ok = false;
			std::thread owner_thread(play, std::ref(owner), 2000, 0x4F, 1, &owner_ok);
			std::thread guest_thread(play, std::ref(guest), 42000, 0x47, 3, &guest_ok);
			owner_thread.join();
			guest_thread.join();
			// The last messages are handled once the pointers stand
			// where they were last sent.
			int last = messages - 1;
			while (last % 7 >= 3)
				last--;
			EXPECT_TRUE(eventually([&] {
				owner.keep();
				guest.keep();
				return owner_screen.pointer() ==
					       owner_screen.spot(2000 + (last * 97) % 20000,
								 4000 + (last * 389) % 56000) &&
				       private_screen.pointer() ==
					       private_screen.spot(42000 + (last * 97) % 20000,
								   4000 + (last * 389) % 56000);
			})) << "the last moves did not arrive";
			watching = false;
			watcher.join();
			printf("%s, %s: %d messages each, %zu looks at both displays\n",
			       owner_how.name, guest_how.name, messages, looks);
			EXPECT_TRUE(owner_ok && guest_ok) << "a carrier refused a message";
			EXPECT_EQ(guest_seen, 0u) << "looks of " << looks
						  << " saw the guest's pointer on the owner's display";
			EXPECT_EQ(owner_seen, 0u) << "looks of " << looks
						  << " saw the owner's pointer on the private display";
			EXPECT_EQ(owner_stray_keys, 0u) << "keys not the owner's down on its display";
			EXPECT_EQ(private_stray_keys, 0u) << "keys not the guest's down on its display";
			EXPECT_EQ(owner_stray_buttons, 0u) << "buttons not the owner's down on its display";
			EXPECT_EQ(private_stray_buttons, 0u)
				<< "buttons not the guest's down on its display";

			// A client of the private display holds a server grab: the
			// guest's input waits for it alone. The owner's input still
			// reaches the owner's display (the grab is held until it
			// does), the guest's carrier still answers its requests, and
			// once the grab ends the guest's input reaches its own display
			// in order, its last move last.
			{
				x_screen grabber(priv);
				ASSERT_NE(grabber.d, nullptr);
				XGrabServer(grabber.d);
				XSync(grabber.d, False);
				for (int i = 0; i < 50; i++)
					ASSERT_TRUE(guest.control(control_messages::move(
						false, 42000 + i * 300, 20000 + i * 100)));
				ASSERT_TRUE(guest.control(control_messages::key(3, 0x47, 0)));
				ASSERT_TRUE(guest.control(control_messages::move(false, 61000, 61000)));
				ASSERT_TRUE(guest.control(control_messages::key(4, 0x47, 0)));
				ASSERT_TRUE(guest.control(control_messages::move(false, 55000, 33000)));
				EXPECT_NE(guest.command(std::string("/serverinfo?uniqueid=") + guest_identity)
						  .find("<PairStatus>1</PairStatus>"),
					  std::string::npos)
					<< "the guest's carrier did not answer while its display was grabbed";
				const std::array<int, 2> owner_spot = owner_screen.spot(17000, 41000);
				EXPECT_TRUE(eventually([&] {
					owner.control(control_messages::move(false, 17000, 41000));
					owner.keep();
					guest.keep();
					return owner_screen.pointer() == owner_spot;
				})) << "the owner's input stopped while the guest's display was grabbed";
				XUngrabServer(grabber.d);
				XSync(grabber.d, False);
			}
			EXPECT_TRUE(eventually([&] {
				owner.keep();
				guest.keep();
				return private_screen.pointer() == private_screen.spot(55000, 33000) &&
				       !private_screen.key_down(XK_g);
			})) << "the guest's input did not resume on its display after the grab";
			EXPECT_EQ(owner_screen.pointer(), owner_screen.spot(17000, 41000))
				<< "the guest's input reached the owner's display";
			EXPECT_EQ(owner_screen.keys(), owner_keys) << "a key is down on the owner's display";

			// Each leaves holding its key and button: its end releases
			// them.
			ASSERT_TRUE(owner.control(control_messages::key(3, 0x4F, 0)));
			ASSERT_TRUE(owner.control(control_messages::button(8, 1)));
			ASSERT_TRUE(guest.control(control_messages::key(3, 0x47, 0)));
			ASSERT_TRUE(guest.control(control_messages::button(8, 3)));
			EXPECT_TRUE(eventually([&] {
				owner.keep();
				guest.keep();
				return owner_screen.key_down(XK_o) && private_screen.key_down(XK_g) &&
				       owner_screen.buttons() == Button1Mask &&
				       private_screen.buttons() == Button3Mask;
			}));
			ASSERT_TRUE(owner.hang_up(1)) << "the host kept the owner";
			EXPECT_TRUE(eventually([&] {
				guest.keep();
				return !owner_screen.key_down(XK_o) && owner_screen.buttons() == 0;
			})) << "the owner's key or button is left down";
			EXPECT_TRUE(private_screen.key_down(XK_g) &&
				    private_screen.buttons() == Button3Mask)
				<< "the owner's end released the guest's key or button";
			// The owner's ENet session outlives its peers for a while.
			ASSERT_TRUE(guest.hang_up(owner_how.enet ? 1 : 0)) << "the host kept the guest";
			EXPECT_TRUE(eventually([&] {
				return owner_screen.keys() == owner_keys &&
				       private_screen.keys() == private_keys &&
				       owner_screen.buttons() == 0 && private_screen.buttons() == 0;
			})) << "a key or button is left down";
			leave_by_idleness();
			ASSERT_TRUE(eventually([&] { return plat::desk_input_display() == def; }))
				<< "secure mode was not left";
		}
	}
}

// A size and frame rate a player asks for: the viewport lines of the SDP its
// client sends before DESCRIBE.
struct viewport {
	int width, height, fps;
};

std::string viewport_sdp(const viewport &v)
{
	return "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=client\r\n"
	       "a=x-nv-video[0].clientViewportWd:" + std::to_string(v.width) +
	       "\r\na=x-nv-video[0].clientViewportHt:" + std::to_string(v.height) +
	       "\r\na=x-nv-video[0].maxFPS:" + std::to_string(v.fps) + "\r\n";
}

bool streams(const viewport &v)
{
	video_mode m = video_mode_current();
	return m.width == (uint32_t)v.width && m.height == (uint32_t)v.height &&
	       m.fps == (uint32_t)v.fps;
}

// What ffprobe reads of an H.264 stream: "<width>x<height> at <rate>" ("" when
// it reads nothing).
std::string probed(const std::string &stream, const std::string &dir)
{
	const std::string out = dir + "/probe.txt";
	rtp_relay::run({"ffprobe", "-v", "error", "-f", "h264", "-show_entries",
			"stream=width,height,r_frame_rate", "-of", "csv=p=0:s=x", stream},
		       out);
	std::ifstream in(out);
	std::string line;
	std::getline(in, line);
	// "1024x576x60/1"
	size_t rate = line.rfind('x');
	return rate == std::string::npos ? "" : line.substr(0, rate) + " at " + line.substr(rate + 1);
}

std::string picture(const viewport &v)
{
	return std::to_string(v.width) + "x" + std::to_string(v.height) + " at " +
	       std::to_string(v.fps) + "/1";
}

// The process's open descriptors, each with what it is.
std::map<int, std::string> open_descriptors()
{
	std::map<int, std::string> fds;
	std::error_code ec;
	for (const fs::directory_entry &e : fs::directory_iterator("/proc/self/fd", ec))
		fds[atoi(e.path().filename().c_str())] = fs::read_symlink(e.path(), ec).string();
	return fds;
}

size_t thread_count()
{
	std::error_code ec;
	return (size_t)std::distance(fs::directory_iterator("/proc/self/task", ec),
				     fs::directory_iterator());
}

// The process's resident memory (VmRSS), -1 when unknown.
long resident_kb()
{
	std::ifstream status("/proc/self/status");
	for (std::string line; std::getline(status, line);)
		if (line.rfind("VmRSS:", 0) == 0)
			return atol(line.c_str() + 6);
	return -1;
}

// Those of `now` that `before` did not hold as they are.
std::string added(const std::map<int, std::string> &before, const std::map<int, std::string> &now)
{
	std::string text;
	for (const auto &[fd, what] : now) {
		auto it = before.find(fd);
		if (it == before.end() || it->second != what)
			text += " " + std::to_string(fd) + ": " + what + ";";
	}
	return text;
}

// Call after call, each a guest's visit on a call of its own that asks for
// another size and frame rate (the output restarts each time), alternating
// ENet over the call (connect type 5, the media interleaved on its peer) and
// the framed stream over the call: each picture has the size and frame rate
// its player asked for (ffprobe), and nothing is kept of a call: the host has
// as many descriptors and threads after the last visit as after the first.
// TOLVA_GUEST_VISITS sets the number of visits (6 by default).
TEST_F(GuestVisit, EveryCallHasItsViewportAndLeavesNothing)
{
	TOLVA_NEEDS_SEALED_PROCESSES();
	bool (*tunnel_socket_is_ready)(int) = nullptr;
	int (*session_count_paired_for_player)(uint32_t) = nullptr;
	ASSERT_TRUE(module_symbol("_Z22tunnel_socket_is_readyi", tunnel_socket_is_ready));
	ASSERT_TRUE(module_symbol("_Z31session_count_paired_for_playerj",
				  session_count_paired_for_player));
	const char *visits_env = getenv("TOLVA_GUEST_VISITS");
	const int visits = visits_env ? atoi(visits_env) : 6;
	// Each differs from the one before it in size and frame rate.
	const viewport sizes[] = {{1024, 576, 60}, {640, 360, 30}, {960, 540, 60},
				  {800, 450, 30},  {1280, 720, 60}, {704, 396, 30}};
	const std::string def = default_display();
	vouch(guest_identity, 3600);
	const std::string stream = dir + "/call.es";
	std::map<int, std::string> first_fds;
	size_t first_threads = 0;
	for (int visit = 0; visit < visits; visit++) {
		const bool enet = visit % 2 == 0;
		const viewport &v = sizes[visit % std::size(sizes)];
		SCOPED_TRACE("visit " + std::to_string(visit) + (enet ? ", ENet" : ", framed stream") +
			     " over a call, " + picture(v));
		auto asked_for = [&] {
			return eventually([&] { return streams(v); });
		};
		std::string seen;
		if (enet) {
			GSocket *call = nullptr;
			const int port = enet_call(tunnel_socket_set, "sip-guest", &call);
			{
				enet_guest g(guest_identity, 5, port);
				if (port)
					g.open(viewport_sdp(v));
				if (!HasFatalFailure() && port && asked_for())
					g.stream();
				if (!HasFatalFailure() && streams(v))
					eventually([&] {
						g.p.tool.ask("idle 100");
						seen = probed(g.media.video.save(stream), dir);
						return seen == picture(v);
					});
				g.finish();
			}
			if (call)
				g_object_unref(call);
			ASSERT_NE(port, 0) << "no call";
			ASSERT_FALSE(HasFatalFailure());
			// The host ends the call's session after ten silent seconds.
			ASSERT_TRUE(eventually([&] { return !tunnel_socket_is_ready(1); }, 60))
				<< "the host kept the call";
		} else {
			const int fd = tunnel_player_end(tunnel_socket_set, 4, "sip-guest");
			ASSERT_GE(fd, 0) << "no call";
			player_session s(guest_identity, game_hash);
			ASSERT_NO_FATAL_FAILURE(s.open(viewport_sdp(v), {}, fd));
			if (asked_for()) {
				ASSERT_NO_FATAL_FAILURE(s.play());
				eventually([&] {
					seen = probed(s.video.save(stream), dir);
					return seen == picture(v);
				});
			}
			s.p.finish();
			ASSERT_TRUE(eventually([&] { return session_count_paired_for_player(0) == 0; }))
				<< "the host kept the call";
		}
		EXPECT_TRUE(streams(v)) << "the host streams " << video_mode_current().width << "x"
					<< video_mode_current().height << " at "
					<< video_mode_current().fps;
		EXPECT_EQ(seen, picture(v)) << "see " << stream;
		ASSERT_TRUE(eventually([] { return rtsp_client_count() == 0; }));
		leave_by_idleness();
		ASSERT_TRUE(eventually([&] { return plat::desk_input_display() == def; }))
			<< "secure mode was not left";
		if (visit == 0) {
			first_fds = open_descriptors();
			first_threads = thread_count();
		}
		fprintf(stderr, "after visit %d: %zu descriptors, %zu threads, %ld kB resident\n",
			visit, open_descriptors().size(), thread_count(), resident_kb());
	}
	// What a call leaves to the host's threads to end goes within the wait.
	std::map<int, std::string> fds;
	EXPECT_TRUE(eventually([&] {
		fds = open_descriptors();
		return fds.size() <= first_fds.size();
	})) << fds.size() - first_fds.size() << " more descriptors after " << visits
	    << " calls than after the first:" << added(first_fds, fds);
	size_t threads = 0;
	EXPECT_TRUE(eventually([&] { return (threads = thread_count()) <= first_threads; }))
		<< threads << " threads after " << visits << " calls, " << first_threads
		<< " after the first";
}

} // namespace
