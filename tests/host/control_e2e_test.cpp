// The framed transports end to end, with the module in the test host (under
// Xvfb, with a simulated ScpVBus): a player on TCP 47990 pairs with the match
// code, plays an RTSP session whose interleaved video ffmpeg decodes, and asks
// for a key frame; its control messages reach XTest and the simulated pad; a
// second player on an ICE stream takes part in relays and swaps; the instance
// over SIP (tunnel slot 4) idles out; a new local connection starts unpaired.
#include "control.h"
#include "host_end.h"
#include "../unit/test_wait.h"
#include "e2e_host.h"
#include "host.h"
#include "keyframe_probe.h"
#include "module_symbols.h"
#include "tunnel_pair.h"

#include "../peer/framed_player.h"
#include "../peer/rtp_relay.h"
#include "../unit/control_messages.h"
#include "../unit/test_text.h"

#include <dev_sim.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <obs.h>
// After gtest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <signal.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;

namespace {

using control_messages::gamepad;
using control_messages::move;
using control_messages::wheel;

const char *const match_code = "4711";
const char *const player_id = "tcp-player-0123456789";
const char *const rtsp_url = "rtsp://127.0.0.1:47990";

// The module's functions the test needs.
struct module_api {
	void (*set_call_hook)(void (*)(const control_call *));
	bool (*tunnel_socket_set)(int, GSocket *, const sockaddr *, bool, const char *);
	int (*nice_server_accept_stream)(GIOStream *, uint32_t);
	std::vector<plat::dev_sim_pad> (*dev_sim_pads)(int);
	bool (*control_swap_get)(void);

	bool load()
	{
		return module_symbol("_Z21control_set_call_hookPFvPK12control_callE", set_call_hook) &&
		       module_symbol("_Z17tunnel_socket_setiP8_GSocketPK8sockaddrbPKc",
				     tunnel_socket_set) &&
		       module_symbol("_Z25nice_server_accept_streamP10_GIOStreamj",
				     nice_server_accept_stream) &&
		       module_symbol("_ZN4plat12dev_sim_padsEi", dev_sim_pads) &&
		       module_symbol("_Z16control_swap_getv", control_swap_get);
	}
};
module_api api;

// What the dispatcher hands on, as the module's hook shows it.
struct call_record {
	std::mutex m;
	std::condition_variable cv;
	std::vector<control_call> calls;
} recorded;

void record_call(const control_call *call)
{
	std::lock_guard<std::mutex> lock(recorded.m);
	recorded.calls.push_back(*call);
	recorded.cv.notify_all();
}

// Control messages.
std::vector<uint8_t> key(uint8_t vk, bool release)
{
	return control_messages::key(release ? 4 : 3, vk, 0);
}
std::vector<uint8_t> button(uint32_t b, bool press)
{
	return control_messages::button(press ? 8 : 9, b);
}
std::vector<uint8_t> cut(std::vector<uint8_t> m, size_t length)
{
	m.resize(length);
	return m;
}
const std::vector<uint8_t> idr_request = {0x01, 0x03};
const std::vector<uint8_t> swap_request = {0x02, 0x04};
// A wheel of no notches: handed on (so it marks the end of what came
// before), and it moves nothing.
const std::vector<uint8_t> marker = wheel(0, 0);

// The ScpVBus pad of a serial: its last report (the XInput record).
std::vector<uint8_t> pad_report(uint32_t serial)
{
	for (const plat::dev_sim_pad &pad : api.dev_sim_pads(0))
		if (pad.serial == serial)
			return pad.report;
	return {};
}
std::vector<uint8_t> bytes_of(const XINPUT_GAMEPAD &s)
{
	return std::vector<uint8_t>((const uint8_t *)&s, (const uint8_t *)&s + sizeof(s));
}

// The X display as the host's input reaches it.
struct x_display {
	Display *d = XOpenDisplay(nullptr);
	~x_display()
	{
		if (d)
			XCloseDisplay(d);
	}
	void pointer(int *x, int *y, unsigned *mask)
	{
		Window root, child;
		int wx, wy;
		XQueryPointer(d, DefaultRootWindow(d), &root, &child, x, y, &wx, &wy, mask);
	}
	bool key_down(KeySym sym)
	{
		char keys[32];
		XQueryKeymap(d, keys);
		KeyCode code = XKeysymToKeycode(d, sym);
		return keys[code / 8] & (1 << (code % 8));
	}
	int width() { return DisplayWidth(d, DefaultScreen(d)); }
	int height() { return DisplayHeight(d, DefaultScreen(d)); }
};

class ControlE2E : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// Another host on this machine may hold the port for a while.
		if (!eventually(port_47990_free, 120)) {
			fprintf(stderr, "TCP or UDP 47990 is in use by another program\n");
			return;
		}
		setenv("TOLVA_SIM_DEVICES", "scpvbus", 1);
		char tmpl[] = "/tmp/tolva-control-e2e-XXXXXX";
		root = mkdtemp(tmpl);
		// Only the first packet is a key frame unless one is asked for:
		// the operator's interval of 600 s, which the output's start
		// keeps (without it, the start hands the encoder its default
		// interval, 250 frames here, which a loaded machine reaches
		// before the player asks).
		fs::create_directories(root / "plugin_config" / "win-tolva");
		std::ofstream(root / "plugin_config" / "win-tolva" / "config.ini")
			<< "[encoder]\nforced_keyint=" << keyint_sec << "\n";
		host_options opts;
		opts.config_dir = (root / "plugin_config").string();
		opts.module_path = TOLVA_MODULE_PATH;
		opts.module_data = TOLVA_MODULE_DATA;
		opts.match_code = match_code;
		if (!host_startup(opts) || !api.load() || !host_create_output(opts))
			return;
		probe = keyframe_probe_create();
		started = obs_output_start(probe) && host_start_output();
		obs_data_t *s = obs_encoder_get_settings(host_video_encoder());
		long long keyint = obs_data_get_int(s, "keyint_sec");
		obs_data_release(s);
		if (keyint != keyint_sec) {
			fprintf(stderr, "the encoder's key-frame interval is %lld s, not the operator's %d s\n",
				keyint, keyint_sec);
			started = false;
		}
	}
	static void TearDownTestSuite()
	{
		if (root.empty())
			return;
		if (probe) {
			obs_output_stop(probe);
			obs_output_release(probe);
		}
		EXPECT_EQ(host_end_watched(), 0) << "libobs allocations leaked";
		if (!::testing::Test::HasFailure())
			fs::remove_all(root);
	}
	void SetUp() override
	{
		ASSERT_TRUE(started) << "the test host did not start";
		std::lock_guard<std::mutex> lock(recorded.m);
		recorded.calls.clear();
		api.set_call_hook(record_call);
	}
	void TearDown() override { api.set_call_hook(nullptr); }

	static std::string auth(const std::string &id) { return "\r\nAuthorization: " + id; }

	// Pairs the player's connection with the match code.
	static void pair(framed_player &p)
	{
		std::string reply = p.command(std::string("/pair?uniqueid=") + player_id +
					      "&devicename=" + test_text::hex("tcp phone") +
					      "&salt=" + test_text::hex(match_code));
		ASSERT_NE(reply.find("<paired>1</paired>"), std::string::npos) << reply;
	}

	// An RTSP session with both streams interleaved on the connection,
	// authorised as `id`.
	static void play(framed_player &p, const std::string &id)
	{
		std::string reply = p.rtsp(std::string("OPTIONS ") + rtsp_url + " RTSP/1.0\r\nCSeq: 1" +
					   auth(id) + "\r\n\r\n");
		ASSERT_EQ(reply.rfind("RTSP/1.0 200 OK\r\nCSeq: 1\r\n", 0), 0u) << reply;
		std::string sdp;
		reply = p.rtsp(std::string("DESCRIBE ") + rtsp_url + " RTSP/1.0\r\nCSeq: 2" + auth(id) +
				       "\r\n\r\n",
			       &sdp);
		ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
		EXPECT_EQ(sdp.rfind("v=0", 0), 0u) << sdp;
		std::string session;
		int cseq = 3;
		for (const char *stream : {"video", "audio"}) {
			std::string request = std::string("SETUP ") + rtsp_url + "/streamid=" + stream +
					      " RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) +
					      "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1" +
					      auth(id);
			if (!session.empty())
				request += "\r\nSession: " + session;
			reply = p.rtsp(request + "\r\n\r\n");
			ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
			EXPECT_NE(reply.find("Transport: RTP/AVP/TCP;unicast;interleaved=0-1"),
				  std::string::npos) << reply;
			session = between(reply, "Session: ", "\r\n");
			ASSERT_FALSE(session.empty()) << reply;
		}
		for (const char *stream : {"video", "audio"}) {
			reply = p.rtsp(std::string("PLAY ") + rtsp_url + "/streamid=" + stream +
				       " RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) +
				       "\r\nSession: " + session + auth(id) + "\r\n\r\n");
			ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
		}
	}

	static int rtsp_client_count()
	{
		obs_data_t *s = obs_output_get_settings(host_output());
		int n = (int)obs_data_get_int(s, "rtsp_client_count");
		obs_data_release(s);
		return n;
	}

	// Sends the message and then the marker; the calls handed on for the
	// message (those before the marker's).
	static std::vector<control_call> calls_for(framed_player &p,
						   const std::vector<uint8_t> &message)
	{
		size_t from;
		{
			std::lock_guard<std::mutex> lock(recorded.m);
			from = recorded.calls.size();
		}
		EXPECT_TRUE(p.control(message));
		EXPECT_TRUE(p.control(marker));
		std::unique_lock<std::mutex> lock(recorded.m);
		auto is_marker = [](const control_call &c) {
			return !strcmp(c.what, "wheel") && c.mouse.x == 0 && c.mouse.y == 0;
		};
		std::vector<control_call> out;
		bool ended = recorded.cv.wait_for(lock, std::chrono::seconds(20), [&] {
			for (size_t i = from; i < recorded.calls.size(); i++)
				if (is_marker(recorded.calls[i]))
					return true;
			return false;
		});
		EXPECT_TRUE(ended) << "the marker was not handed on";
		for (size_t i = from; i < recorded.calls.size() && !is_marker(recorded.calls[i]); i++)
			out.push_back(recorded.calls[i]);
		return out;
	}

	static const int keyint_sec = 600;
	static inline fs::path root;
	static inline obs_output_t *probe;
	static inline bool started;
};

TEST_F(ControlE2E, TcpPlayerPairsStreamsVideoAndGetsAKeyFrameOnRequest)
{
	// ffmpeg receives the video that the player takes off the connection,
	// without the 20-byte header.
	const std::string dir = rtp_relay::temp_dir();
	uint16_t vport = rtp_relay::free_even_port(), own_port = 0;
	int vfd = rtp_relay::udp_bound(0, &own_port);
	ASSERT_GE(vfd, 0);
	pid_t ffmpeg = rtp_relay::spawn_receiver(dir, "video", vport, true);
	ASSERT_GT(ffmpeg, 0);
	ASSERT_TRUE(eventually([&] { return rtp_relay::udp_listening(vport); }));
	std::atomic<int> relayed{0};

	framed_player p;
	p.on_media = [&](uint8_t channel, uint8_t *rtp, size_t n) {
		if (channel == 0 && rtp_relay::forward_rtp(vfd, rtp, n, vport, true))
			relayed++;
	};
	ASSERT_TRUE(p.connect(47990));
	const std::string id = std::string("uniqueid=") + player_id;
	std::string info = p.command("/serverinfo?" + id);
	EXPECT_NE(info.find("<PairStatus>0</PairStatus>"), std::string::npos) << info;
	ASSERT_NO_FATAL_FAILURE(pair(p));
	info = p.command("/serverinfo?" + id);
	EXPECT_NE(info.find("<PairStatus>1</PairStatus>"), std::string::npos) << info;

	ASSERT_NO_FATAL_FAILURE(play(p, player_id));
	EXPECT_TRUE(eventually([] { return rtsp_client_count() == 1; }));
	ASSERT_TRUE(eventually([&] { return p.media_frames(0) > 0 && p.media_frames(2) > 0; }))
		<< "no interleaved video and audio";

	// The player asks for a key frame: the encoder's next packet is one
	// (or the one after it, when a frame was already in flight).
	size_t before;
	{
		std::lock_guard<std::mutex> lock(probe_state.m);
		before = probe_state.keyframes.size();
	}
	log_capture log;
	ASSERT_TRUE(p.control(idr_request));
	ASSERT_TRUE(log.wait_for("Apply IRF"));
	size_t applied;
	{
		std::lock_guard<std::mutex> lock(probe_state.m);
		applied = probe_state.keyframes.size();
	}
	ASSERT_GE(keyframe_probe_wait(applied + 2), applied + 2);
	{
		std::lock_guard<std::mutex> lock(probe_state.m);
		bool key = false;
		for (size_t i = before; i < applied + 2; i++)
			key = key || probe_state.keyframes[i];
		EXPECT_TRUE(key) << "no key frame after the request";
		for (size_t i = 1; i < before; i++)
			EXPECT_FALSE(probe_state.keyframes[i]) << "a key frame unasked for, " << i;
	}

	// The video after the key frame decodes to whole frames: 30 of them
	// reach ffmpeg's results while the stream goes on (the player relays).
	const std::string decoded = dir + "/got_video.md5";
	const long frame_size = 640 * 360 * 3 / 2;
	EXPECT_TRUE(eventually([&] { return rtp_relay::frames_of_size(decoded, 0, frame_size) >= 30; },
			       60))
		<< rtp_relay::frames_of_size(decoded, 0, frame_size) << " frames decoded of "
		<< relayed << " packets relayed in 60 s; see " << dir;
	// ffmpeg acts on SIGINT only between two packets: the stream goes on
	// until it has ended. One that does not end is killed and a failure
	// here, not a wait without end.
	kill(ffmpeg, SIGINT);
	EXPECT_TRUE(child_ended(ffmpeg, 20))
		<< "ffmpeg did not end on SIGINT (" << relayed << " packets relayed); see " << dir;
	close(vfd);
	EXPECT_GE(rtp_relay::frames_of_size(decoded, 0, frame_size), 30) << "see " << dir;
	p.finish();
	EXPECT_TRUE(eventually([] { return rtsp_client_count() == 0; }));
	if (!HasFailure())
		fs::remove_all(dir);
}

// Each message goes through the connection; the hook shows what the
// dispatcher handed on, and XTest or the simulated pad shows its effect.
TEST_F(ControlE2E, InputMessagesReachTheHost)
{
	x_display x;
	ASSERT_NE(x.d, nullptr);
	framed_player p;
	ASSERT_TRUE(p.connect(47990));
	ASSERT_NO_FATAL_FAILURE(pair(p));

	const XINPUT_GAMEPAD state = {0x1000 | 0x0001, 0x40, 0xC0, 1000, -1000, 32767, -32768};
	int px = 0, py = 0;
	unsigned mask = 0;
	auto at = [&](int want_x, int want_y) {
		return [&x, want_x, want_y] {
			int cx, cy;
			unsigned m;
			x.pointer(&cx, &cy, &m);
			return cx == want_x && cy == want_y;
		};
	};
	auto pressed = [&](unsigned bit, bool down) {
		return [&x, bit, down] {
			int cx, cy;
			unsigned m;
			x.pointer(&cx, &cy, &m);
			return ((m & bit) != 0) == down;
		};
	};
	auto key_is = [&](KeySym sym, bool down) {
		return [&x, sym, down] { return x.key_down(sym) == down; };
	};
	const int mid_x = (int)(((int64_t)32768 * x.width() + 32768) >> 16);
	const int quarter_y = (int)(((int64_t)16384 * x.height() + 32768) >> 16);
	auto nothing = [] { return true; };

	struct row {
		const char *name;
		std::vector<uint8_t> message;
		const char *what; // the call handed on; nullptr: none
		std::function<bool(const control_call &)> fields;
		std::function<bool()> effect;
	};
	const row rows[] = {
		{"absolute move", move(false, 32768, 16384), "move",
		 [](const control_call &c) { return c.mouse.flags == 0 && c.mouse.x == 32768 && c.mouse.y == 16384; },
		 at(mid_x, quarter_y)},
		{"relative move", move(true, 7, -5), "move",
		 [](const control_call &c) { return c.mouse.flags == MOUSE_EVENT_RELATIVE && c.mouse.x == 7 && c.mouse.y == -5; },
		 at(mid_x + 7, quarter_y - 5)},
		{"short relative move dropped", cut(move(true, 7, -5), 17), nullptr, nullptr,
		 at(mid_x + 7, quarter_y - 5)},
		{"key press", key(0x41, false), "key",
		 [](const control_call &c) { return c.key.vk == 0x41 && !c.release; },
		 key_is(XK_a, true)},
		{"key release", key(0x41, true), "key",
		 [](const control_call &c) { return c.key.vk == 0x41 && c.release; },
		 key_is(XK_a, false)},
		{"short key dropped", cut(key(0x42, false), 17), nullptr, nullptr, key_is(XK_b, false)},
		{"left button press", button(1, true), "button",
		 [](const control_call &c) { return c.target == 0 && !c.release; },
		 pressed(Button1Mask, true)},
		{"left button release", button(1, false), "button",
		 [](const control_call &c) { return c.target == 0 && c.release; },
		 pressed(Button1Mask, false)},
		{"right button press", button(3, true), "button",
		 [](const control_call &c) { return c.target == 2 && !c.release; },
		 pressed(Button3Mask, true)},
		{"right button release", button(3, false), "button",
		 [](const control_call &c) { return c.target == 2 && c.release; },
		 pressed(Button3Mask, false)},
		{"unknown button presses left", button(4, true), "button",
		 [](const control_call &c) { return c.target == 0 && !c.release; },
		 pressed(Button1Mask, true)},
		{"unknown button releases left", button(9, false), "button",
		 [](const control_call &c) { return c.target == 0 && c.release; },
		 pressed(Button1Mask, false)},
		{"short button dropped", cut(button(1, true), 14), nullptr, nullptr,
		 pressed(Button1Mask, false)},
		{"wheel", wheel(-1, 2), "wheel",
		 [](const control_call &c) { return c.mouse.flags == 0 && c.mouse.x == -120 && c.mouse.y == 240; },
		 nothing},
		{"short wheel dropped", cut(wheel(1, 1), 17), nullptr, nullptr, nothing},
		{"gamepad", gamepad(state), "pad",
		 [&](const control_call &c) { return c.target == 0 && bytes_of(c.pad) == bytes_of(state); },
		 [&] { return pad_report(1) == bytes_of(state); }},
		{"short gamepad dropped", cut(gamepad({}), 33), nullptr, nullptr,
		 [&] { return pad_report(1) == bytes_of(state); }},
		{"short input header dropped", cut(key(0x43, false), 9), nullptr, nullptr, nothing},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		std::vector<control_call> calls = calls_for(p, r.message);
		if (!r.what) {
			EXPECT_TRUE(calls.empty()) << calls.size() << " calls, first " << calls[0].what;
		} else {
			bool found = false;
			for (const control_call &c : calls)
				found = found || (!strcmp(c.what, r.what) && r.fields(c));
			EXPECT_TRUE(found) << calls.size() << " calls";
		}
		EXPECT_TRUE(eventually(r.effect));
	}
	x.pointer(&px, &py, &mask);
	EXPECT_EQ(mask & (Button1Mask | Button2Mask | Button3Mask), 0u);
}

// Player 0 on TCP, an invited player 1 on an ICE stream: relays go to the
// other player, swaps are announced, and a swap moves pads and keyboard.
TEST_F(ControlE2E, TwoPlayersRelayAndSwap)
{
	x_display x;
	ASSERT_NE(x.d, nullptr);
	framed_player p0;
	ASSERT_TRUE(p0.connect(47990));
	ASSERT_NO_FATAL_FAILURE(pair(p0));
	// (An HTTP-style request ends the connection's RTSP client: invite first.)
	std::string invite = p0.command(std::string("/invite?uniqueid=") + player_id);
	const std::string guest = between(invite, "<GuestSip>", "</GuestSip>");
	ASSERT_FALSE(guest.empty()) << invite;
	ASSERT_NO_FATAL_FAILURE(play(p0, player_id));

	int player_end = -1, host_end = -1;
	ASSERT_TRUE(tcp_pair(&player_end, &host_end));
	GSocket *socket = g_socket_new_from_fd(host_end, nullptr);
	ASSERT_NE(socket, nullptr);
	GSocketConnection *stream = g_socket_connection_factory_create_connection(socket);
	ASSERT_EQ(api.nice_server_accept_stream(G_IO_STREAM(stream), 1), 1);
	g_object_unref(stream);
	g_object_unref(socket);
	framed_player p1;
	p1.adopt(player_end);
	std::string info = p1.command("/serverinfo?uniqueid=" + guest);
	EXPECT_NE(info.find("<PairStatus>1</PairStatus>"), std::string::npos) << info;
	ASSERT_NO_FATAL_FAILURE(play(p1, guest));
	ASSERT_TRUE(eventually([] { return rtsp_client_count() == 2; })) << rtsp_client_count();

	// Player 1's gamepad plugs and drives the second pad (serial 2).
	const XINPUT_GAMEPAD one = {0x0002, 1, 2, 3, 4, 5, 6};
	ASSERT_TRUE(p1.control(gamepad(one)));
	EXPECT_TRUE(eventually([&] { return pad_report(2) == bytes_of(one); }));

	// Relays reach the other player only, with the sender's slot in byte 1.
	ASSERT_TRUE(p0.control({0x01, 0x04, 0xAA, 0x55, 0xCC}));
	EXPECT_TRUE(p1.wait_message(2, {0xAA, 0x00, 0xCC}));
	ASSERT_TRUE(p1.control({0x01, 0x04, 0x11, 0x55, 0x22}, 21));
	EXPECT_TRUE(p0.wait_message(2, {0x11, 0x01, 0x22}));
	for (const auto &m : p0.take_messages())
		EXPECT_FALSE(m.first == 2) << "player 0 got a relay back";

	// Player 1 asks for a swap; player 0 swaps; each learns its slot.
	ASSERT_TRUE(p1.control(swap_request));
	EXPECT_TRUE(p0.wait_message(4, {0x00, 0x03}));
	ASSERT_TRUE(p0.control(swap_request));
	EXPECT_TRUE(p0.wait_message(4, {0x00, 0x01}));
	EXPECT_TRUE(p1.wait_message(4, {0x00, 0x00}));

	// Swapped: player 0's pad is the second one, its keys are ignored;
	// player 1's pad is the first one and its keys reach the host.
	const XINPUT_GAMEPAD two = {0x0004, 7, 8, 9, 10, 11, 12};
	const XINPUT_GAMEPAD three = {0x0008, 13, 14, 15, 16, 17, 18};
	ASSERT_TRUE(p0.control(key(0x43, false)));
	ASSERT_TRUE(p0.control(gamepad(two)));
	EXPECT_TRUE(eventually([&] { return pad_report(2) == bytes_of(two); }));
	ASSERT_TRUE(p1.control(gamepad(three)));
	EXPECT_TRUE(eventually([&] { return pad_report(1) == bytes_of(three); }));
	EXPECT_FALSE(x.key_down(XK_c));
	ASSERT_TRUE(p1.control(key(0x44, false)));
	EXPECT_TRUE(eventually([&] { return x.key_down(XK_d); }));
	ASSERT_TRUE(p1.control(key(0x44, true)));
	EXPECT_TRUE(eventually([&] { return !x.key_down(XK_d); }));
	{
		std::lock_guard<std::mutex> lock(recorded.m);
		for (const control_call &c : recorded.calls)
			EXPECT_FALSE(!strcmp(c.what, "key") && c.key.vk == 0x43) << "player 0's key";
	}

	// Swapping back.
	ASSERT_TRUE(p0.control(swap_request));
	EXPECT_TRUE(p0.wait_message(4, {0x00, 0x00}));
	EXPECT_TRUE(p1.wait_message(4, {0x00, 0x01}));

	// Player 1 leaving unplugs its pad; player 0 leaving clears the swap.
	p1.finish();
	EXPECT_TRUE(eventually([] { return pad_report(2).empty(); })) << "pad 2 still plugged";
	ASSERT_TRUE(p0.control(swap_request));
	EXPECT_TRUE(eventually([] { return api.control_swap_get(); }));
	p0.finish();
	EXPECT_TRUE(eventually([] { return !api.control_swap_get(); }));
	EXPECT_TRUE(eventually([] { return rtsp_client_count() == 0; }));
}

// A player who leaves in the middle of a press leaves nothing held: its pad
// goes back to rest and its mouse buttons are released, although the local
// ENet server keeps a session of player 0 open while it waits for peers.
TEST_F(ControlE2E, LeavingReleasesThePlayersInput)
{
	x_display x;
	ASSERT_NE(x.d, nullptr);
	framed_player p;
	ASSERT_TRUE(p.connect(47990));
	ASSERT_NO_FATAL_FAILURE(pair(p));
	const XINPUT_GAMEPAD held = {0x1000, 0xFF, 0, 0, 0, 0, 0};
	ASSERT_EQ(calls_for(p, gamepad(held)).size(), 2u) << "mapper and pad";
	ASSERT_EQ(calls_for(p, button(1, true)).size(), 1u);
	auto left_down = [&x] {
		int cx, cy;
		unsigned m;
		x.pointer(&cx, &cy, &m);
		return (m & Button1Mask) != 0;
	};
	ASSERT_TRUE(eventually(left_down));
	ASSERT_EQ(pad_report(1), bytes_of(held));

	p.finish();
	EXPECT_TRUE(eventually([] { return pad_report(1) == bytes_of(XINPUT_GAMEPAD{}); }))
		<< "the pad still holds the player's state";
	EXPECT_TRUE(eventually([&] { return !left_down(); })) << "the left button is still down";
}

// Newcomers on TCP 47990 while a player is served: each starts unpaired on
// its own (its control and RTSP frames are refused although the device is
// paired, and it is closed), and the player's connection goes on. Only a
// newcomer that proves itself with the paired id replaces it.
TEST_F(ControlE2E, NewcomersDoNotEndThePlayersConnection)
{
	framed_player first;
	ASSERT_TRUE(first.connect(47990));
	ASSERT_NO_FATAL_FAILURE(pair(first));
	EXPECT_TRUE(calls_for(first, wheel(1, 0)).size() == 1) << "the paired connection's input";

	log_capture log;
	struct {
		const char *name;
		uint8_t type;
		std::string payload;
		const char *refusal;
	} strangers[] = {
		{"control", 2, std::string(marker.begin(), marker.end()),
		 "not paired ,can't start ctrl connection"},
		{"rtsp", 5,
		 std::string("OPTIONS ") + rtsp_url + " RTSP/1.0\r\nCSeq: 1" + auth(player_id) +
			 "\r\n\r\n",
		 "not paired ,can't start rtsp connection"},
	};
	for (const auto &c : strangers) {
		SCOPED_TRACE(c.name);
		framed_player stranger;
		ASSERT_TRUE(stranger.connect(47990));
		ASSERT_TRUE(stranger.send(c.type, c.payload));
		EXPECT_TRUE(log.wait_for(c.refusal));
		EXPECT_TRUE(stranger.wait_closed());
		EXPECT_EQ(calls_for(first, wheel(1, 0)).size(), 1u) << "the player still plays";
	}

	framed_player back;
	ASSERT_TRUE(back.connect(47990));
	std::string info = back.command(std::string("/serverinfo?uniqueid=") + player_id);
	EXPECT_NE(info.find("<PairStatus>1</PairStatus>"), std::string::npos) << info;
	EXPECT_TRUE(first.wait_closed()) << "the proven newcomer replaces the old connection";
	EXPECT_EQ(calls_for(back, wheel(1, 0)).size(), 1u) << "and carries the input";
}

// The instance over SIP takes the socket of tunnel slot 4, serves it, and
// closes it after 11 s without a frame.
TEST_F(ControlE2E, ConnectionOverSipIdlesOut)
{
	int player_end = tunnel_player_end(api.tunnel_socket_set, 4, "sip-player");
	ASSERT_GE(player_end, 0);

	log_capture log;
	framed_player p;
	p.adopt(player_end);
	std::string info = p.command("/serverinfo");
	EXPECT_NE(info.find("<PairStatus>0</PairStatus>"), std::string::npos) << info;
	EXPECT_TRUE(p.wait_closed(60)) << "the idle connection stayed open";
	EXPECT_TRUE(log.contains("tcp server handle_connection_error"));
}

} // namespace
