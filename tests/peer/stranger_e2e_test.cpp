// What another device on the network can do to a playing player, end to end:
// the module runs in the test host with a match code; the player is the
// stock-ENet peer from 127.0.0.1, streaming RTP to two UDP sockets of this
// test; strangers speak stock ENet and raw UDP from 127.0.0.2. Floods are
// bounded in count. Keys the player holds are read back from the X display.
#include "enet_player.h"
#include "host.h"

#include "../host/host_end.h"
#include "../unit/test_text.h"
#include "../unit/test_wait.h"

#include <gtest/gtest.h>
#include <obs.h>
// After gtest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char *const match_code = "3917";
const std::string player_id = "uniqueid=stranger-e2e-player";
const std::string auth = "\\r\\nAuthorization: stranger-e2e-player";
const char *const rtsp_url = "rtsp://127.0.0.1:48010";

using enet_client = enet_player;

std::string pair_request(const std::string &id, const std::string &code)
{
	return "/pair?" + id + "&devicename=" + test_text::hex("phone") + "&salt=" + test_text::hex(code);
}

std::string header_value(const std::string &reply, const std::string &name)
{
	size_t at = reply.find(name);
	if (at == std::string::npos)
		return "";
	at += name.size();
	return reply.substr(at, reply.find("\r\n", at) - at);
}

// A loopback UDP socket the player receives one media stream on.
struct media_socket {
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	uint16_t port = 0;
	media_socket()
	{
		sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof(a);
		bind(fd, (sockaddr *)&a, sizeof(a));
		getsockname(fd, (sockaddr *)&a, &len);
		port = ntohs(a.sin_port);
	}
	~media_socket() { close(fd); }
	void punch(uint16_t server_port)
	{
		sockaddr_in to = {};
		to.sin_family = AF_INET;
		to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		to.sin_port = htons(server_port);
		sendto(fd, "punch", 5, 0, (sockaddr *)&to, sizeof(to));
	}
	// Datagrams that arrive within `ms`.
	int count(int ms)
	{
		int n = 0;
		auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
		for (;;) {
			int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
					   end - std::chrono::steady_clock::now())
					   .count();
			if (left <= 0)
				return n;
			pollfd p = {fd, POLLIN, 0};
			if (poll(&p, 1, left) <= 0)
				return n;
			char buf[2048];
			if (recv(fd, buf, sizeof(buf), 0) > 0)
				n++;
		}
	}
};

// Raw datagrams from 127.0.0.2 to UDP 47990.
void junk_burst(int count)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in from = {};
	from.sin_family = AF_INET;
	from.sin_addr.s_addr = inet_addr("127.0.0.2");
	bind(fd, (sockaddr *)&from, sizeof(from));
	sockaddr_in to = {};
	to.sin_family = AF_INET;
	to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	to.sin_port = htons(47990);
	const char junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	for (int i = 0; i < count; i++)
		sendto(fd, junk, sizeof(junk), 0, (sockaddr *)&to, sizeof(to));
	close(fd);
}

bool key_down(KeySym sym)
{
	Display *d = XOpenDisplay(nullptr);
	if (!d)
		return false;
	char keys[32];
	XQueryKeymap(d, keys);
	KeyCode code = XKeysymToKeycode(d, sym);
	XCloseDisplay(d);
	return keys[code / 8] & (1 << (code % 8));
}

// A key press of a Windows virtual-key code as a control message.
std::vector<uint8_t> key_press(uint8_t vk)
{
	std::vector<uint8_t> m(18, 0);
	m[0] = 0x07;
	m[1] = 0x02;
	m[9] = 0x0A; // input type: key
	m[10] = 3;   // press
	m[15] = vk;
	return m;
}

std::string escaped(const std::vector<uint8_t> &bytes)
{
	std::string out;
	char hex[8];
	for (uint8_t b : bytes) {
		snprintf(hex, sizeof(hex), "\\x%02x", b);
		out += hex;
	}
	return out;
}

class Strangers : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		root = fs::temp_directory_path() / ("tolva-stranger-e2e-" + std::to_string(getpid()));
		fs::create_directories(root);
		host_options opts;
		opts.config_dir = (root / "plugin_config").string();
		opts.module_path = TOLVA_MODULE_PATH;
		opts.module_data = TOLVA_MODULE_DATA;
		opts.match_code = match_code;
		started = host_startup(opts) && host_create_output(opts) && host_start_output();
	}
	static void TearDownTestSuite()
	{
		if (!started)
			return;
		EXPECT_EQ(host_end_watched(), 0) << "libobs allocations leaked";
		if (!::testing::Test::HasFailure())
			fs::remove_all(root);
	}
	void SetUp() override { ASSERT_TRUE(started) << "the test host did not start"; }

	static int rtsp_client_count()
	{
		obs_data_t *s = obs_output_get_settings(host_output());
		int n = (int)obs_data_get_int(s, "rtsp_client_count");
		obs_data_release(s);
		return n;
	}
	static std::string output_match_code()
	{
		obs_data_t *s = obs_output_get_settings(host_output());
		std::string code = obs_data_get_string(s, "match_code");
		obs_data_release(s);
		return code;
	}
	static void set_match_code(const char *code)
	{
		obs_data_t *keys = obs_data_create();
		obs_data_set_string(keys, "match_code", code);
		host_update_output(keys);
		obs_data_release(keys);
	}

	// Peer 0 of the player (type 3) is the paired player's: its id is known
	// already, or it pairs with the host's code.
	static void join(enet_client &pl)
	{
		ASSERT_TRUE(pl.connect(0, 3));
		std::string info = pl.command(0, "/serverinfo?" + player_id);
		if (info.find("<PairStatus>1</PairStatus>") == std::string::npos) {
			set_match_code(match_code);
			ASSERT_NE(pl.command(0, pair_request(player_id, match_code)).find("<paired>1</paired>"),
				  std::string::npos);
		}
	}

	// The player pairs on peer 0 (type 3) and plays RTP over UDP on peer 1
	// (type 1) to the two sockets; `session` receives the RTSP session id.
	static void play(enet_client &pl, media_socket media[2], std::string *session)
	{
		ASSERT_NO_FATAL_FAILURE(join(pl));
		ASSERT_TRUE(pl.connect(1, 1));
		int server_port[2] = {0, 0};
		for (int stream : {0, 1}) {
			std::string reply = pl.rtsp(
				1, std::string("SETUP ") + rtsp_url + "/streamid=" + (stream ? "audio" : "video") +
					   " RTSP/1.0\\r\\nCSeq: " + std::to_string(3 + stream) +
					   "\\r\\nTransport: RTP/AVP/UDP;unicast;client_port=" +
					   std::to_string(media[stream].port) + "-" +
					   std::to_string(media[stream].port + 1) +
					   (session->empty() ? "" : "\\r\\nSession: " + *session) + auth);
			ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
			*session = header_value(reply, "Session: ");
			server_port[stream] = atoi(header_value(reply, "server_port=").c_str());
		}
		for (int stream : {0, 1}) {
			std::string reply = pl.rtsp(
				1, std::string("PLAY ") + rtsp_url + "/streamid=" + (stream ? "audio" : "video") +
					   " RTSP/1.0\\r\\nCSeq: " + std::to_string(5 + stream) +
					   "\\r\\nSession: " + *session + auth);
			ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
		}
		for (int stream : {0, 1})
			media[stream].punch((uint16_t)server_port[stream]);
		ASSERT_TRUE(eventually([] { return rtsp_client_count() == 1; }));
	}

	// The player plays: its client is registered, media reaches it, and its
	// own session still answers it as paired.
	static void expect_playing(enet_client &pl, media_socket media[2])
	{
		EXPECT_EQ(rtsp_client_count(), 1);
		pl.tool.ask("idle 100");
		EXPECT_GT(media[0].count(1000) + media[1].count(500), 0) << "no media arrives";
		std::string info = pl.command(0, "/serverinfo?" + player_id);
		EXPECT_NE(info.find("<PairStatus>1</PairStatus>"), std::string::npos) << info;
		EXPECT_NE(info.find("_SERVER_BUSY"), std::string::npos) << info;
	}

	static inline fs::path root;
	static inline bool started;
};

// Each attack of another device leaves the playing player playing.
TEST_F(Strangers, AttacksLeaveThePlayerPlaying)
{
	enet_client player;
	media_socket media[2];
	std::string session;
	ASSERT_NO_FATAL_FAILURE(play(player, media, &session));

	enet_client stranger("127.0.0.2");
	ASSERT_TRUE(stranger.tool.running());
	struct {
		const char *name;
		std::function<void()> attack;
	} attacks[] = {
		{"2000 junk datagrams", [] { junk_burst(2000); }},
		{"serverinfo without an id",
		 [&] {
			 ASSERT_TRUE(stranger.connect(0, 3));
			 std::string info = stranger.command(0, "/serverinfo");
			 EXPECT_NE(info.find("<PairStatus>0</PairStatus>"), std::string::npos) << info;
		 }},
		{"serverinfo with the player's id",
		 [&] {
			 std::string info = stranger.command(0, "/serverinfo?" + player_id);
			 EXPECT_NE(info.find("<PairStatus>1</PairStatus>"), std::string::npos)
				 << "answered for the stranger alone: " << info;
		 }},
		{"a control peer", [&] {
			 stranger.connect(1, 2);
			 stranger.tool.ask("send 1 0 " + escaped(key_press(0x41)));
			 stranger.tool.ask("idle 300");
			 EXPECT_FALSE(key_down(XK_a)) << "a stranger's key reached the host";
		 }},
		{"an RTSP peer", [&] {
			 stranger.connect(2, 1);
			 std::string reply = stranger.rtsp(2, std::string("OPTIONS ") + rtsp_url +
							      " RTSP/1.0\\r\\nCSeq: 1" + auth);
			 EXPECT_EQ(reply, "") << "the stranger was answered on RTSP";
		 }},
	};
	for (auto &a : attacks) {
		SCOPED_TRACE(a.name);
		a.attack();
		expect_playing(player, media);
	}
	player.tool.ask("disconnect 1 0");
	player.tool.ask("disconnect 0 0");
	EXPECT_TRUE(eventually([] { return rtsp_client_count() == 0; }));
}

// TEARDOWN is answered, and once what was already on its way drained, no
// media arrives any more.
TEST_F(Strangers, TeardownIsAnsweredAndMediaStops)
{
	enet_client player;
	media_socket media[2];
	std::string session;
	ASSERT_NO_FATAL_FAILURE(play(player, media, &session));
	EXPECT_GT(media[0].count(1000), 0);
	std::string reply = player.rtsp(1, std::string("TEARDOWN ") + rtsp_url +
						   " RTSP/1.0\\r\\nCSeq: 9\\r\\nSession: " + session + auth);
	EXPECT_EQ(reply.rfind("RTSP/1.0 200 OK\r\nCSeq: 9\r\n", 0), 0u) << reply;
	media[0].count(300);
	media[1].count(1);
	EXPECT_EQ(media[0].count(1500) + media[1].count(1), 0) << "media still flows";
	EXPECT_TRUE(eventually([] { return rtsp_client_count() == 0; }));
	player.tool.ask("disconnect 1 0");
	player.tool.ask("disconnect 0 0");
}

// Eight idle strangers fill every peer slot; after 10 s they are gone and
// the player connects and pairs.
TEST_F(Strangers, IdleStrangersAreDroppedAndThePlayerConnects)
{
	enet_client stranger("127.0.0.2");
	for (int p = 0; p < 8; p++)
		ASSERT_TRUE(stranger.connect(p, 3)) << p;
	enet_client player;
	EXPECT_EQ(player.tool.ask("connect 0 3 1000"), "failed 0") << "the slots were not full";
	bool gone = eventually([&] {
		stranger.tool.ask("idle 200");
		return stranger.tool.ask("info 7").find("state=5") == std::string::npos;
	}, 30);
	EXPECT_TRUE(gone) << stranger.tool.ask("info 7");
	ASSERT_TRUE(player.connect(0, 3));
	EXPECT_NE(player.command(0, "/serverinfo").find("status_code='200'"), std::string::npos);
	player.tool.ask("disconnect 0 0");
}

// A guesser gets MATCH_CODE_MAX_WRONG tries; then the code is used up, the
// host application sees the emptied key, and even the right code pairs
// nobody. Two devices with one right code: exactly one pairs.
TEST_F(Strangers, GuessingIsStoppedAndOneCodePairsOneDevice)
{
	set_match_code(match_code);
	enet_client guesser("127.0.0.2");
	ASSERT_TRUE(guesser.connect(0, 3));
	for (int i = 0; i < 5; i++) {
		EXPECT_EQ(output_match_code(), match_code) << i;
		std::string reply = guesser.command(0, pair_request("uniqueid=guesser", std::to_string(1000 + i)));
		EXPECT_NE(reply.find("<paired>0</paired>"), std::string::npos) << reply;
	}
	EXPECT_EQ(output_match_code(), "");
	EXPECT_NE(guesser.command(0, pair_request("uniqueid=guesser", match_code)).find("<paired>0</paired>"),
		  std::string::npos);

	set_match_code("8024");
	enet_client a, b("127.0.0.2");
	ASSERT_TRUE(a.connect(0, 3));
	ASSERT_TRUE(b.connect(1, 3));
	std::string ra, rb;
	std::atomic<bool> go{false};
	std::thread ta([&] {
		while (!go)
			;
		ra = a.command(0, pair_request("uniqueid=race-a", "8024"));
	});
	std::thread tb([&] {
		while (!go)
			;
		rb = b.command(1, pair_request("uniqueid=race-b", "8024"));
	});
	go = true;
	ta.join();
	tb.join();
	EXPECT_EQ((ra.find("<paired>1</paired>") != std::string::npos) +
			  (rb.find("<paired>1</paired>") != std::string::npos),
		  1)
		<< ra << "\n" << rb;
	guesser.tool.ask("disconnect 0 0");
}

// Keys the player holds are released when its peers time out.
TEST_F(Strangers, KeysAreReleasedWhenThePlayersPeersTimeOut)
{
	enet_client player;
	ASSERT_NO_FATAL_FAILURE(join(player));
	ASSERT_TRUE(player.connect(1, 2));
	ASSERT_EQ(player.tool.ask("send 1 0 " + escaped(key_press(0x42))), "sent 1");
	ASSERT_TRUE(eventually([&] {
		player.tool.ask("idle 100");
		return key_down(XK_b);
	}, 10));
	// The player falls silent: its peers time out on the host.
	EXPECT_EQ(player.tool.ask("pause 15000"), "paused");
	EXPECT_TRUE(eventually([] { return !key_down(XK_b); }, 10)) << "the key is still held";
}

} // namespace
