// A player's whole visit, end to end: the module runs in the test host with a
// match code and one game scene; the stock-ENet peer (its own process) talks
// to it on UDP 47990. It pairs with the code, reads /serverinfo and /applist,
// starts the game with /launch, runs RTSP over a connect-type-1 peer, and
// ffmpeg decodes the video and audio RTP that reach the player's UDP ports;
// /cancel ends the game. The run command's host is checked to hold UDP 47990.
#include "enet_peer_process.h"
#include "host.h"
#include "peer_text.h"
#include "proc.h"
#include "rtp_relay.h"

#include "../unit/test_text.h"

#include <gtest/gtest.h>
#include <obs.h>

#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace rtp_relay;

namespace {

const char *const player_id = "e2e-player-0123456789abcdef";
const char *const match_code = "5731";
const char *const game_hash = "e2e-game";
const char *const rtsp_url = "rtsp://127.0.0.1:48010";

bool eventually(const std::function<bool()> &pred, int seconds = 20)
{
	for (int i = 0; i < seconds * 20; i++) {
		if (pred())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	return pred();
}

// The stock-ENet player: one process, numbered peers.
struct player {
	EnetPeerProcess tool{"127.0.0.1", 47990};

	bool connect(int p, int type) { return tool.ask("connect " + std::to_string(p) + " " + std::to_string(type)) == "connected " + std::to_string(p); }

	// The next message of peer p, "" on a time-out or a disconnect.
	std::string receive(int p, int ms = 5000)
	{
		std::string answer = tool.ask("recv " + std::to_string(p) + " " + std::to_string(ms));
		std::string head = "recv " + std::to_string(p) + " ";
		if (answer.rfind(head, 0) != 0)
			return "";
		size_t channel_end = answer.find(' ', head.size());
		size_t length_end = answer.find(' ', channel_end + 1);
		if (channel_end == std::string::npos || length_end == std::string::npos)
			return "";
		return peer_text_unescape(answer.substr(length_end + 1));
	}

	bool send(int p, const std::string &escaped)
	{
		return tool.ask("send " + std::to_string(p) + " 0 " + escaped) == "sent " + std::to_string(p);
	}

	// One HTTP-style request on peer p and its reply.
	std::string command(int p, const std::string &path)
	{
		return send(p, path) ? receive(p) : "";
	}

	// One RTSP request (lines joined by \r\n) and its reply; server messages
	// that share the peer ("@...") are passed over. `body` receives a body
	// that follows the reply as a message of its own.
	std::string rtsp(int p, const std::string &request, std::string *body = nullptr)
	{
		if (!send(p, request + "\\r\\n\\r\\n"))
			return "";
		for (int i = 0; i < 50; i++) {
			std::string reply = receive(p);
			if (reply.empty())
				return "";
			if (reply.rfind("RTSP/1.0", 0) != 0)
				continue;
			if (body && reply.find("Content-Length:") != std::string::npos)
				*body = receive(p);
			return reply;
		}
		return "";
	}
};

// The value after `name` up to the end of its line.
std::string header_value(const std::string &reply, const std::string &name)
{
	size_t at = reply.find(name);
	if (at == std::string::npos)
		return "";
	at += name.size();
	return reply.substr(at, reply.find("\r\n", at) - at);
}

std::vector<uint32_t> processes_of(const std::string &path)
{
	std::vector<uint32_t> pids;
	for (const plat::proc_entry &e : plat::proc_snapshot())
		if (e.image_path == path && !e.zombie)
			pids.push_back(e.pid);
	return pids;
}

std::string run_output(const std::string &command)
{
	std::string out;
	FILE *f = popen(command.c_str(), "r");
	if (!f)
		return out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		out.append(buf, n);
	pclose(f);
	return out;
}

bool udp_47990_listed()
{
	return run_output("ss -lunH 'sport = :47990'").find(":47990") != std::string::npos;
}

} // namespace

// The run command's host: the test host program with the module holds UDP
// 47990, pairs a player with its match code, lists its game scene, and stops
// cleanly on SIGINT.
TEST(RunCommand, HostHoldsUdp47990PairsAndListsItsGame)
{
	ASSERT_FALSE(udp_47990_listed()) << "UDP 47990 is in use by another program";
	const std::string dir = temp_dir();
	int out[2];
	ASSERT_EQ(pipe(out), 0);
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addchdir_np(&fa, fs::path(TOLVA_HOST_EXE).parent_path().c_str());
	posix_spawn_file_actions_adddup2(&fa, out[1], 1);
	posix_spawn_file_actions_addclose(&fa, out[0]);
	const std::string config = dir + "/plugin_config";
	const std::string game = "run-game=Run Game:" + dir + ":game.exe";
	std::vector<const char *> argv = {TOLVA_HOST_EXE, "--module", TOLVA_MODULE_PATH,
					  "--module-data", TOLVA_MODULE_DATA, "--config-dir",
					  config.c_str(), "--match-code", "8642", "--game",
					  game.c_str(), nullptr};
	pid_t host = -1;
	ASSERT_EQ(posix_spawn(&host, TOLVA_HOST_EXE, &fa, nullptr, (char **)argv.data(), environ), 0);
	posix_spawn_file_actions_destroy(&fa);
	close(out[1]);
	FILE *host_out = fdopen(out[0], "r");

	[&] {
		char line[1024];
		bool started = false;
		while (!started && fgets(line, sizeof(line), host_out))
			started = strstr(line, "output started") != nullptr;
		ASSERT_TRUE(started) << "the test host did not start its output";
		EXPECT_TRUE(eventually(udp_47990_listed)) << run_output("ss -lun");
		player p;
		ASSERT_TRUE(p.tool.running());
		ASSERT_TRUE(p.connect(0, 3));
		const std::string id = "uniqueid=run-command-player";
		std::string pair = p.command(0, "/pair?" + id + "&devicename=" + test_text::hex("pc") +
							"&salt=" + test_text::hex("8642"));
		EXPECT_NE(pair.find("<paired>1</paired>"), std::string::npos) << pair;
		std::string info = p.command(0, "/serverinfo?" + id);
		EXPECT_NE(info.find("<PairStatus>1</PairStatus>"), std::string::npos) << info;
		std::string apps = p.command(0, "/applist?" + id);
		EXPECT_NE(apps.find("<AppTitle>Run Game</AppTitle><ID>run-game</ID>"),
			  std::string::npos) << apps;
	}();
	kill(host, SIGINT);
	int status = 0;
	waitpid(host, &status, 0);
	fclose(host_out);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
	EXPECT_FALSE(udp_47990_listed());
	fs::remove_all(dir);
}

class PlayerVisit : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		if (udp_47990_listed()) {
			fprintf(stderr, "UDP 47990 is in use by another program\n");
			return;
		}
		root = temp_dir();
		setenv("XDG_CONFIG_HOME", (root / "xdg").c_str(), 1);
		fs::create_directories(root / "games");
		game_path = (root / "games/game.exe").string();
		fs::copy_file(TOLVA_FAKE_GAME, game_path);

		host_options opts;
		opts.config_dir = (root / "plugin_config").string();
		opts.module_path = TOLVA_MODULE_PATH;
		opts.module_data = TOLVA_MODULE_DATA;
		opts.match_code = match_code;
		opts.games = {{game_hash, "E2E Game:" + (root / "games").string() + ":game.exe"}};
		started = host_startup(opts) && host_create_output(opts) && host_start_output();
	}

	static void TearDownTestSuite()
	{
		if (!started)
			return;
		for (uint32_t pid : processes_of(game_path))
			kill((pid_t)pid, SIGKILL);
		host_stop_output();
		EXPECT_EQ(host_shutdown(), 0) << "libobs allocations leaked";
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

	static inline fs::path root;
	static inline std::string game_path;
	static inline bool started;
};

TEST_F(PlayerVisit, PairsLaunchesStreamsAndCancels)
{
	ASSERT_TRUE(udp_47990_listed()) << run_output("ss -lun");
	player p;
	ASSERT_TRUE(p.tool.running());
	const std::string id = std::string("uniqueid=") + player_id;

	// Pairing over an HTTP-style peer (connect type 3).
	ASSERT_TRUE(p.connect(0, 3));
	std::string info = p.command(0, "/serverinfo?" + id);
	EXPECT_NE(info.find("<PairStatus>0</PairStatus>"), std::string::npos) << info;
	std::string pair = p.command(0, "/pair?" + id + "&devicename=" + test_text::hex("e2e phone") +
						"&salt=" + test_text::hex(match_code));
	EXPECT_NE(pair.find("<paired>1</paired>"), std::string::npos) << pair;
	EXPECT_TRUE(fs::exists(root / "plugin_config/win-tolva/paired.ini"));
	info = p.command(0, "/serverinfo?" + id);
	EXPECT_NE(info.find("status_code='200'"), std::string::npos) << info;
	EXPECT_NE(info.find("<PairStatus>1</PairStatus>"), std::string::npos) << info;
	EXPECT_NE(info.find("<uniqueid>00000000-0000-4000-8000-000000000000</uniqueid>"),
		  std::string::npos) << info;
	EXPECT_NE(info.find("<Width>640</Width><Height>360</Height>"), std::string::npos) << info;

	// The game list, and the game started directly.
	std::string apps = p.command(0, "/applist?" + id);
	EXPECT_NE(apps.find(std::string("<AppTitle>E2E Game</AppTitle><ID>") + game_hash +
			    "</ID><IsRunning>0</IsRunning>"),
		  std::string::npos) << apps;
	std::string launch = p.command(0, "/launch?" + id + "&appid=" + game_hash);
	EXPECT_NE(launch.find("status_code='200'"), std::string::npos) << launch;
	EXPECT_NE(launch.find("<gamesession>1</gamesession>"), std::string::npos) << launch;
	EXPECT_TRUE(eventually([&] { return processes_of(game_path).size() == 1; }))
		<< "the game did not start";
	apps = p.command(0, "/applist?" + id);
	EXPECT_NE(apps.find("<IsRunning>1</IsRunning>"), std::string::npos) << apps;

	// RTSP over a connect-type-1 peer, with the paired id as Authorization.
	ASSERT_TRUE(p.connect(1, 1));
	const std::string auth = std::string("\\r\\nAuthorization: ") + player_id;
	std::string reply = p.rtsp(1, std::string("OPTIONS ") + rtsp_url + " RTSP/1.0\\r\\nCSeq: 1" + auth);
	EXPECT_EQ(reply.rfind("RTSP/1.0 200 OK\r\nCSeq: 1\r\n", 0), 0u) << reply;
	std::string sdp;
	reply = p.rtsp(1, std::string("DESCRIBE ") + rtsp_url + " RTSP/1.0\\r\\nCSeq: 2" + auth, &sdp);
	EXPECT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
	EXPECT_EQ(header_value(reply, "Content-Length: "), std::to_string(sdp.size())) << reply;
	EXPECT_EQ(sdp.rfind("v=0", 0), 0u) << sdp;

	const std::string dir = temp_dir();
	media_receiver receiver;
	ASSERT_TRUE(receiver.open(dir));

	auto setup = [&](const char *stream, int cseq, uint16_t port, const std::string &session) {
		std::string request = std::string("SETUP ") + rtsp_url + "/streamid=" + stream +
				      " RTSP/1.0\\r\\nCSeq: " + std::to_string(cseq) +
				      "\\r\\nTransport: RTP/AVP/UDP;unicast;client_port=" +
				      std::to_string(port) + "-" + std::to_string(port + 1) + auth;
		if (!session.empty())
			request += "\\r\\nSession: " + session;
		return p.rtsp(1, request);
	};
	reply = setup("video", 3, receiver.client_port(0), "");
	EXPECT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
	const std::string session = header_value(reply, "Session: ");
	ASSERT_FALSE(session.empty()) << reply;
	int video_server_port = atoi(header_value(reply, "server_port=").c_str());
	reply = setup("audio", 4, receiver.client_port(1), session);
	EXPECT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
	int audio_server_port = atoi(header_value(reply, "server_port=").c_str());
	ASSERT_GT(video_server_port, 0);
	ASSERT_GT(audio_server_port, 0);
	for (int cseq : {5, 6}) {
		reply = p.rtsp(1, std::string("PLAY ") + rtsp_url + "/streamid=" +
					  (cseq == 5 ? "video" : "audio") + " RTSP/1.0\\r\\nCSeq: " +
					  std::to_string(cseq) + "\\r\\nSession: " + session + auth);
		EXPECT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
	}

	// The player's punch datagrams open the path; then media flows.
	receiver.punch(0, (uint16_t)video_server_port);
	receiver.punch(1, (uint16_t)audio_server_port);
	EXPECT_TRUE(eventually([] { return rtsp_client_count() == 1; }))
		<< "the player's client was never registered";
	// The host asks its encoder for a key frame, so decoding starts at once.
	obs_data_t *key = obs_data_create();
	obs_data_set_bool(key, "force_idr", true);
	obs_encoder_update(host_video_encoder(), key);
	obs_data_release(key);

	// About three seconds of media; the player keeps its ENet host serviced
	// meanwhile, as a real client does (otherwise its peers time out).
	bool relayed = eventually([&] {
		p.tool.ask("idle 100");
		return receiver.relayed(0) >= 90 && receiver.relayed(1) >= 150;
	}, 30);
	receiver.finish();
	EXPECT_TRUE(relayed) << "relayed " << receiver.relayed(0) << " video and "
			     << receiver.relayed(1) << " audio packets";
	// ffmpeg decoded whole frames of the host's size, and the audio.
	const long frame_size = 640 * 360 * 3 / 2;
	EXPECT_GE(frames_of_size(dir + "/got_video.md5", 0, frame_size), 60) << "see " << dir;
	EXPECT_GE(hashes(dir + "/got_audio.md5", 0).size(), 100u) << "see " << dir;

	// /cancel ends the game while the player is still connected.
	std::string cancel = p.command(0, "/cancel?" + id);
	EXPECT_NE(cancel.find("status_code='200'"), std::string::npos) << cancel;
	EXPECT_TRUE(eventually([&] { return processes_of(game_path).empty(); }))
		<< "the game still runs";

	// Leaving: the RTSP peer's disconnect ends the stream.
	EXPECT_EQ(p.tool.ask("disconnect 1 0"), "disconnected 1");
	EXPECT_TRUE(eventually([] { return rtsp_client_count() == 0; }));
	EXPECT_EQ(p.tool.ask("disconnect 0 0"), "disconnected 0");
	if (!HasFailure())
		fs::remove_all(dir);
}
