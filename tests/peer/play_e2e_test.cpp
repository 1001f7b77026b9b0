// A player's whole visit, end to end: the module runs in the test host with a
// match code and one game scene; the stock-ENet peer (its own process) talks
// to it on UDP 47990. It pairs with the code, reads /serverinfo and /applist,
// starts the game with /launch, runs RTSP over a connect-type-1 peer, and
// ffmpeg decodes the video and audio RTP that reach the player's UDP ports;
// /cancel ends the game. The video ffmpeg decodes from our RTP, over UDP and
// interleaved on a connect-type-5 peer, is checked frame by frame against the
// encoder's own packets. The run command's host is checked to hold UDP 47990.
#include "desktop_scene.h"
#include "e2e_host.h"
#include "enet_peer_process.h"
#include "enet_player.h"
#include "host.h"
#include "keyframe_probe.h"
#include "peer_text.h"
#include "proc.h"
#include "rtp_relay.h"
#include "rtsp_play.h"

#include "../host/host_end.h"
#include "../unit/deaf_launcher.h"
#include "../unit/test_text.h"
#include "../unit/test_wait.h"

#include <gtest/gtest.h>
#include <obs.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace rtp_relay;

namespace {

const char *const player_id = "e2e-player-0123456789abcdef";
const char *const match_code = "5731";
const char *const game_hash = "e2e-game";
// The last header line of the player's RTSP requests, in the tool's form.
const std::string auth = std::string("\\r\\nAuthorization: ") + player_id;

// The player's /pair with the fixture's match code; `id` is "uniqueid=...".
std::string pair_request(const std::string &id)
{
	return "/pair?" + id + "&devicename=" + test_text::hex("e2e phone") +
	       "&salt=" + test_text::hex(match_code);
}

// The stock-ENet player, who pairs with the fixture's code when needed.
struct player : enet_player {
	using enet_player::enet_player;
	// An HTTP-style peer p (connect type 3) whose session is the paired
	// player's: a request with the paired id is enough, else the player
	// pairs with the host's match code.
	bool join(int p, const std::string &id)
	{
		if (!connect(p, 3))
			return false;
		if (command(p, "/serverinfo?" + id).find("<PairStatus>1</PairStatus>") != std::string::npos)
			return true;
		return command(p, pair_request(id)).find("<paired>1</paired>") != std::string::npos;
	}
	// SETUP and PLAY of video and audio interleaved on peer p (connect
	// type 5), then a request for a key frame on its control channel.
	void play_interleaved(int p)
	{
		std::string session;
		for (const char *stream : {"video", "audio"}) {
			std::string reply =
				rtsp(p, std::string("SETUP ") + rtsp_url + "/streamid=" + stream +
						" RTSP/1.0\\r\\nCSeq: 1\\r\\nTransport: "
						"RTP/AVP/TCP;unicast;interleaved=0-1" +
						(session.empty() ? "" : "\\r\\nSession: " + session) + auth);
			ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
			session = header_value(reply, "Session: ");
		}
		for (const char *stream : {"video", "audio"}) {
			std::string reply =
				rtsp(p, std::string("PLAY ") + rtsp_url + "/streamid=" + stream +
						" RTSP/1.0\\r\\nCSeq: 2\\r\\nSession: " + session + auth);
			ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
		}
		ASSERT_EQ(tool.ask("send " + std::to_string(p) + " 1 \\x01\\x03"),
			  "sent " + std::to_string(p));
	}
};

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

// How frames decoded from our RTP (`got`) line up with those decoded from
// the encoder's packets (`want`): the frames before the first one the
// encoder made, the longest run from there equal to consecutive encoder
// frames, and the frames after that run.
struct alignment {
	size_t leading = 0, matched = 0, after = 0;
};

alignment align(const std::vector<std::string> &got, const std::vector<std::string> &want)
{
	alignment a;
	a.leading = got.size();
	for (size_t k = 0; k < got.size() && a.leading == got.size(); k++)
		if (std::find(want.begin(), want.end(), got[k]) != want.end())
			a.leading = k;
	for (size_t j = 0; j < want.size() && a.leading < got.size(); j++) {
		size_t n = 0;
		while (a.leading + n < got.size() && j + n < want.size() &&
		       got[a.leading + n] == want[j + n])
			n++;
		a.matched = std::max(a.matched, n);
	}
	a.after = got.size() - a.leading - a.matched;
	return a;
}

} // namespace

// The run command's host: the test host program with the module holds UDP
// 47990, pairs a player with its match code, lists, launches and cancels its
// game, and stops cleanly on SIGINT. Its log calls none of that a failure:
// not the display without a window manager, not the route probe of
// /serverinfo on a machine without a default route, not the ending of the
// game.
TEST(RunCommand, HostHoldsUdp47990PairsAndListsItsGame)
{
	ASSERT_FALSE(udp_47990_listed()) << "UDP 47990 is in use by another program";
	const std::string dir = temp_dir();
	const std::string game_path = dir + "/game.exe";
	fs::copy_file(TOLVA_FAKE_GAME, game_path);
	int out[2];
	ASSERT_EQ(pipe(out), 0);
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addchdir_np(&fa, fs::path(TOLVA_HOST_EXE).parent_path().c_str());
	posix_spawn_file_actions_adddup2(&fa, out[1], 1);
	posix_spawn_file_actions_adddup2(&fa, out[1], 2);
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
	// The host's output, read as it comes so that it never waits on the pipe,
	// until its end or, once the host has ended, until nothing more comes (a
	// game it left running may hold the pipe open).
	std::mutex output_mutex;
	std::string output;
	std::atomic<bool> host_ended{false};
	std::thread reader([&] {
		char buf[4096];
		for (;;) {
			pollfd pfd = {out[0], POLLIN, 0};
			int ready = poll(&pfd, 1, 100);
			if (ready == 0 && host_ended)
				return;
			if (ready <= 0)
				continue;
			ssize_t n = read(out[0], buf, sizeof buf);
			if (n <= 0)
				return;
			std::lock_guard<std::mutex> lock(output_mutex);
			output.append(buf, (size_t)n);
		}
	});
	auto output_has = [&](const char *text) {
		std::lock_guard<std::mutex> lock(output_mutex);
		return output.find(text) != std::string::npos;
	};

	[&] {
		ASSERT_TRUE(eventually([&] { return output_has("output started"); }, 60))
			<< "the test host did not start its output";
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
		std::string launch = p.command(0, "/launch?" + id + "&appid=run-game");
		EXPECT_NE(launch.find("<gamesession>1</gamesession>"), std::string::npos) << launch;
		EXPECT_TRUE(eventually([&] { return processes_of(game_path).size() == 1; }))
			<< "the game did not start";
		std::string cancel = p.command(0, "/cancel?" + id);
		EXPECT_NE(cancel.find("status_code='200'"), std::string::npos) << cancel;
		EXPECT_TRUE(eventually([&] { return processes_of(game_path).empty(); }))
			<< "the game still runs";
	}();
	kill(host, SIGINT);
	int status = 0;
	EXPECT_TRUE(child_ended(host, 60, &status)) << "the test host did not end on SIGINT in 60 s";
	host_ended = true;
	reader.join();
	close(out[0]);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
	EXPECT_FALSE(udp_47990_listed());
	for (const char *failure : {"kill_process fail", "Error in connect",
				    "window manager does not support"})
		EXPECT_FALSE(output_has(failure)) << failure << " in:\n" << output;
	for (uint32_t pid : processes_of(game_path))
		kill((pid_t)pid, SIGKILL);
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
		if (started)
			probe = keyframe_probe_create();
	}

	static void TearDownTestSuite()
	{
		if (!started)
			return;
		for (uint32_t pid : processes_of(game_path))
			kill((pid_t)pid, SIGKILL);
		obs_output_release(probe);
		EXPECT_EQ(host_end_watched(), 0) << "libobs allocations leaked";
		if (!::testing::Test::HasFailure())
			fs::remove_all(root);
	}

	void SetUp() override { ASSERT_TRUE(started) << "the test host did not start"; }

	static inline fs::path root;
	static inline std::string game_path;
	static inline bool started;
	static inline obs_output_t *probe;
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
	std::string pair = p.command(0, pair_request(id));
	EXPECT_NE(pair.find("<paired>1</paired>"), std::string::npos) << pair;
	EXPECT_TRUE(fs::exists(root / "plugin_config/win-tolva/paired.ini"));
	info = p.command(0, "/serverinfo?" + id);
	EXPECT_NE(info.find("status_code='200'"), std::string::npos) << info;
	EXPECT_NE(info.find("<PairStatus>1</PairStatus>"), std::string::npos) << info;
	EXPECT_NE(info.find("<uniqueid>00000000-0000-4000-8000-000000000000</uniqueid>"),
		  std::string::npos) << info;
	// The host's size is its screen's (the picture is scaled to the output).
	uint32_t screen_w = 0, screen_h = 0;
	ASSERT_TRUE(desktop_screen_size(&screen_w, &screen_h));
	EXPECT_NE(info.find("<Width>" + std::to_string(screen_w) + "</Width><Height>" +
			    std::to_string(screen_h) + "</Height>"),
		  std::string::npos) << info;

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
	rtsp_play(p, 1, false, receiver, auth);
	if (HasFatalFailure())
		return;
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

// The tool's --dump, as a newcomer follows "For a picture" by hand: RTSP
// interleaved on a connect-type-5 peer, a key frame asked for on channel 1,
// then idling; the video written to the file is an H.264 stream that ffmpeg
// decodes from its first frame to its last, without an error, at the host's
// size.
TEST_F(PlayerVisit, ToolDumpIsAPictureFfmpegDecodes)
{
	const std::string dir = temp_dir();
	const std::string dump = dir + "/picture.h264";
	player p(nullptr, {"--dump", dump});
	ASSERT_TRUE(p.tool.running());
	ASSERT_TRUE(p.join(0, std::string("uniqueid=") + player_id));
	ASSERT_TRUE(p.connect(1, 5));
	ASSERT_NO_FATAL_FAILURE(p.play_interleaved(1));

	const long frame_size = 640 * 360 * 3 / 2;
	const std::string decoded = dir + "/picture.md5", log = dir + "/decode.log";
	auto decode = [&] {
		return run({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-i",
			    dump, "-f", "framemd5", decoded},
			   log);
	};
	EXPECT_TRUE(eventually([&] {
		p.tool.ask("idle 500");
		return decode() == 0 && frames_of_size(decoded, 0, frame_size) >= 30;
	}, 60)) << "see " << dir;
	EXPECT_EQ(p.tool.ask("disconnect 1 0"), "disconnected 1");
	EXPECT_TRUE(eventually([] { return rtsp_client_count() == 0; }));
	EXPECT_EQ(p.tool.ask("disconnect 0 0"), "disconnected 0");

	// The whole file: every frame decodes, and ffmpeg has nothing to say.
	ASSERT_EQ(decode(), 0) << "see " << dir;
	size_t frames = hashes(decoded, 0).size();
	EXPECT_GE(frames, 30u);
	EXPECT_EQ(frames_of_size(decoded, 0, frame_size), (int)frames) << "see " << dir;
	std::ifstream errors(log);
	EXPECT_EQ(std::string(std::istreambuf_iterator<char>(errors), {}), "") << "see " << dir;
	if (!HasFailure())
		fs::remove_all(dir);
}

// What the player decodes is the encoder's own video, frame for frame: over
// UDP on a connect-type-1 peer and interleaved on a connect-type-5 peer (RTSP
// on channel 0, the media on the peer's channels), the frames ffmpeg decodes
// from our RTP equal those it decodes from the encoder's packets, recorded
// meanwhile by a probe output on the same encoder. The picture moves, so
// every frame differs from its neighbours. The audio decodes too.
TEST_F(PlayerVisit, DecodedVideoIsTheEncodersOwn)
{
	const std::string clip_dir = temp_dir();
	const std::string clip = clip_dir + "/clip.mkv";
	ASSERT_EQ(run({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-f", "lavfi", "-i",
		       "testsrc2=size=640x360:rate=30", "-t", "4", "-c:v", "libx264", "-preset",
		       "ultrafast", "-pix_fmt", "yuv420p", clip},
		      clip_dir + "/clip.log"),
		  0);
	obs_data_t *media = obs_data_create();
	obs_data_set_bool(media, "is_local_file", true);
	obs_data_set_string(media, "local_file", clip.c_str());
	obs_data_set_bool(media, "looping", true);
	obs_data_set_bool(media, "hw_decode", false);
	obs_data_set_bool(media, "close_when_inactive", false);
	obs_source_t *moving = obs_source_create("ffmpeg_source", "moving picture", media, nullptr);
	obs_data_release(media);
	ASSERT_NE(moving, nullptr);
	obs_source_t *shown = obs_get_output_source(0);
	obs_set_output_source(0, moving);

	player p;
	ASSERT_TRUE(p.tool.running());
	EXPECT_TRUE(p.join(0, std::string("uniqueid=") + player_id));
	const struct {
		const char *name;
		int connect_type;
		bool interleaved;
	} cases[] = {{"udp", 1, false}, {"interleaved", 5, true}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_TRUE(p.connect(1, c.connect_type));
		const std::string dir = temp_dir();
		media_receiver receiver;
		ASSERT_TRUE(receiver.open(dir));
		{
			std::lock_guard<std::mutex> lock(probe_state.m);
			probe_state.record = fopen((dir + "/encoder.h264").c_str(), "wb");
		}
		ASSERT_TRUE(obs_output_start(probe));
		rtsp_play(p, 1, c.interleaved, receiver, auth);
		obs_output_stop(probe);
		eventually([&] { return !obs_output_active(probe); });
		{
			std::lock_guard<std::mutex> lock(probe_state.m);
			fclose(probe_state.record);
			probe_state.record = nullptr;
		}
		EXPECT_EQ(p.tool.ask("disconnect 1 0"), "disconnected 1");
		EXPECT_TRUE(eventually([] { return rtsp_client_count() == 0; }));
		if (HasFatalFailure())
			break;

		ASSERT_EQ(run({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-f", "h264", "-i",
			       dir + "/encoder.h264", "-fps_mode", "passthrough", "-f", "framemd5",
			       dir + "/encoder.md5"},
			      dir + "/encoder.log"),
			  0);
		std::vector<std::string> got = hashes(dir + "/got_video.md5", 0);
		std::vector<std::string> want = hashes(dir + "/encoder.md5", 0);
		// ffmpeg was stopped in the middle of a frame: its last frame may be
		// cut short, and is left out.
		if (!got.empty())
			got.pop_back();
		alignment a = align(got, want);
		EXPECT_GE(a.matched, 60u) << "see " << dir;
		EXPECT_GE(std::set<std::string>(got.begin(), got.end()).size(), 30u)
			<< "the picture did not move; see " << dir;
		EXPECT_EQ(a.after, 0u) << "frames that are not the encoder's; see " << dir;
		EXPECT_LE(a.leading, 1u) << "see " << dir;
		EXPECT_GE(hashes(dir + "/got_audio.md5", 0).size(), 100u) << "see " << dir;
		if (!HasFailure())
			fs::remove_all(dir);
	}
	EXPECT_EQ(p.tool.ask("disconnect 0 0"), "disconnected 0");
	obs_set_output_source(0, shown);
	obs_source_release(shown);
	obs_source_release(moving);
	fs::remove_all(clip_dir);
}

namespace {

// The arrival times of the datagrams that reach a loopback UDP port, taken
// by a thread of their own as they come.
struct arrivals {
	int fd = -1;
	std::atomic<bool> stop{false};
	std::mutex m;
	std::vector<std::chrono::steady_clock::time_point> times;
	std::thread reader;

	bool open()
	{
		fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof a) != 0)
			return false;
		reader = std::thread([this] {
			char buf[2048];
			while (!stop) {
				pollfd p = {fd, POLLIN, 0};
				if (poll(&p, 1, 100) == 1 && recv(fd, buf, sizeof buf, 0) >= 0) {
					std::lock_guard<std::mutex> lock(m);
					times.push_back(std::chrono::steady_clock::now());
				}
			}
		});
		return true;
	}
	int port() const
	{
		sockaddr_in a = {};
		socklen_t len = sizeof a;
		getsockname(fd, (sockaddr *)&a, &len);
		return ntohs(a.sin_port);
	}
	std::vector<std::chrono::steady_clock::time_point> taken()
	{
		std::lock_guard<std::mutex> lock(m);
		return times;
	}
	~arrivals()
	{
		stop = true;
		if (reader.joinable())
			reader.join();
		if (fd >= 0)
			close(fd);
	}
};

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
	return std::chrono::duration<double, std::milli>(b - a).count();
}

} // namespace

// A /cancel whose launcher does not read its channel: the module waits for
// it (and then ends it) off the thread that serves the player, so the
// player's interleaved video keeps coming over ENet while the cancel is at
// work, and the answer comes once the launcher is gone. The launcher either
// leaves the quit message unread, or stopped reading with its queue full
// (the module's connect gives up with the same deadline). The test notes
// how long the answer took and the longest gap in the video meanwhile.
TEST_F(PlayerVisit, ACancelWaitingForADeafLauncherLeavesTheStreamFlowing)
{
	using clock = std::chrono::steady_clock;
	player p;
	ASSERT_TRUE(p.tool.running());
	const std::string id = std::string("uniqueid=") + player_id;
	ASSERT_TRUE(p.join(0, id));
	ASSERT_TRUE(p.connect(1, 5));
	arrivals video, audio;
	ASSERT_TRUE(video.open() && audio.open());
	ASSERT_EQ(p.tool.ask("forward 1 " + std::to_string(video.port()) + " " +
			     std::to_string(audio.port())),
		  "forwarding 1");
	ASSERT_NO_FATAL_FAILURE(p.play_interleaved(1));
	ASSERT_TRUE(eventually([&] {
		p.tool.ask("idle 100");
		return video.taken().size() >= 30;
	}, 60)) << "the video did not come";

	const struct {
		const char *launcher;
		const char *mode;
		const char *ready; // what the launcher says once it is deaf
	} cases[] = {
		{"leaves the quit message unread", "unread", "ready\n"},
		{"stopped reading with its queue full", "full", "full "},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.launcher);
		const std::string dir = temp_dir();
		deaf_launcher launcher;
		ASSERT_TRUE(launcher.start(dir, c.mode));
		ASSERT_TRUE(eventually([&] {
			p.tool.ask("idle 100");
			return launcher.said().find(c.ready) != std::string::npos;
		}, 60)) << launcher.said();

		clock::time_point asked = clock::now();
		ASSERT_TRUE(p.send(0, "/cancel?" + id));
		// The tool serves the host (and forwards the video) while it waits.
		std::string reply = p.receive(0, 120000);
		clock::time_point answered = clock::now();
		EXPECT_NE(reply.find("status_code='200'"), std::string::npos) << reply;
		ASSERT_TRUE(eventually([&] { return launcher.ended.load(); }))
			<< "the launcher was not ended";

		// From when the cancel surely was at work (the quit message waited
		// unread on the launcher's channel; with a full queue, from the
		// request) until the launcher was ended.
		clock::time_point pending = asked;
		if (std::string(c.mode) == "unread") {
			ASSERT_TRUE(launcher.message_waited(&pending)) << launcher.said();
		}
		std::vector<clock::time_point> times = video.taken();
		size_t while_pending = 0;
		double longest = 0, before = 0;
		clock::time_point last = asked, last_before = {};
		for (clock::time_point t : times) {
			if (t > pending && t < launcher.end_time)
				while_pending++;
			if (t < asked && t > asked - std::chrono::seconds(2)) {
				if (last_before != clock::time_point())
					before = std::max(before, ms_between(last_before, t));
				last_before = t;
			}
			if (t > asked && t < answered) {
				longest = std::max(longest, ms_between(last, t));
				last = t;
			}
		}
		longest = std::max(longest, ms_between(last, answered));
		EXPECT_GT(while_pending, 0u)
			<< "no video came while the cancel waited for the launcher";
		printf("[ cancel ] %s: answered after %.0f ms; %zu video packets while the launcher "
		       "was waited for; longest gap in the video %.0f ms (in the 2 s before: %.0f ms)\n",
		       c.launcher, ms_between(asked, answered), while_pending, longest, before);
		if (!HasFailure())
			fs::remove_all(dir);
	}
	EXPECT_EQ(p.tool.ask("disconnect 1 0"), "disconnected 1");
	EXPECT_TRUE(eventually([] { return rtsp_client_count() == 0; }));
	EXPECT_EQ(p.tool.ask("disconnect 0 0"), "disconnected 0");
}
