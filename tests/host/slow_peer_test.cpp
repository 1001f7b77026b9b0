// Peers that read slowly or not at all beside a playing player, with the
// module in the test host (under Xvfb). The player plays on TCP 47990 (or
// over ENet with its media on UDP) and the test counts its video RTP packets
// per second, alone first and then beside the other peer, in the same run:
// the rate beside the other peer stays at least 0.8 of the rate alone, and a
// key frame the player asks for meanwhile arrives. The other peer is served
// at its own pace or ended. Stopping the output with a peer that never reads
// on every carrier, each owing the answer to a /cancel, ends.
#include "e2e_host.h"
#include "host.h"
#include "host_end.h"
#include "module_symbols.h"

#include "../peer/enet_player.h"
#include "../peer/framed_player.h"
#include "../peer/video_rate.h"
#include "../unit/deaf_launcher.h"
#include "../unit/hang_report.h"
#include "../unit/test_text.h"
#include "../unit/test_wait.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <obs.h>

#include <arpa/inet.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char *const match_code = "6205";
const char *const player_id = "slow-peer-player-0123456789";
const std::string id = std::string("uniqueid=") + player_id;
const char *const tcp_url = "rtsp://127.0.0.1:47990";
const char *const enet_url = "rtsp://127.0.0.1:48010";
const std::vector<uint8_t> idr_request = {0x01, 0x03};
// The rate beside another peer, as a share of the rate alone.
const double kept_share = 0.8;

// The module's functions the test needs.
struct module_api {
	int (*nice_server_accept_stream)(GIOStream *, uint32_t);
	GSocketConnection *(*tcp_server_connection)(int);

	bool load()
	{
		return module_symbol("_Z25nice_server_accept_streamP10_GIOStreamj",
				     nice_server_accept_stream) &&
		       module_symbol("_Z21tcp_server_connectioni", tcp_server_connection);
	}
};
module_api api;

int rtsp_client_count()
{
	obs_data_t *s = obs_output_get_settings(host_output());
	int n = (int)obs_data_get_int(s, "rtsp_client_count");
	obs_data_release(s);
	return n;
}

// A loopback UDP socket the ENet player receives its video on, read by a
// thread of its own into a timeline.
struct udp_video {
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	uint16_t port = 0;
	video_timeline timeline;
	std::atomic<bool> stop{false};
	std::thread reader;

	udp_video()
	{
		sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof a;
		bind(fd, (sockaddr *)&a, sizeof a);
		getsockname(fd, (sockaddr *)&a, &len);
		port = ntohs(a.sin_port);
		reader = std::thread([this] {
			uint8_t buf[2048];
			while (!stop) {
				pollfd p = {fd, POLLIN, 0};
				if (poll(&p, 1, 100) != 1)
					continue;
				ssize_t n = recv(fd, buf, sizeof buf, 0);
				if (n > 0)
					timeline.add(buf, (size_t)n);
			}
		});
	}
	~udp_video()
	{
		stop = true;
		reader.join();
		close(fd);
	}
	void punch(uint16_t server_port)
	{
		sockaddr_in to = {};
		to.sin_family = AF_INET;
		to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		to.sin_port = htons(server_port);
		sendto(fd, "punch", 5, 0, (sockaddr *)&to, sizeof to);
	}
};

// Keeps the stock-ENet tool's host serviced (as a real client does, or its
// peers time out) from a thread of its own while it lives; the tool is not
// asked anything else meanwhile.
struct serviced {
	EnetPeerProcess &tool;
	std::atomic<bool> stop{false};
	std::thread t;
	explicit serviced(EnetPeerProcess &tool) : tool(tool)
	{
		t = std::thread([this] {
			while (!stop)
				this->tool.ask("idle 100");
		});
	}
	~serviced()
	{
		stop = true;
		t.join();
	}
};

// The host's end of a stream socket, shrunk as a peer that does not read
// shrinks what the host may have in flight; true once a write there waits
// (its send buffer is full) or the host no longer has it.
bool host_end_full(int fd)
{
	pollfd p = {fd, POLLOUT, 0};
	return poll(&p, 1, 0) == 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

class SlowPeers : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		if (!eventually(port_47990_free, 120)) {
			fprintf(stderr, "TCP or UDP 47990 is in use by another program\n");
			return;
		}
		root = fs::temp_directory_path() / ("tolva-slow-peer-" + std::to_string(getpid()));
		// Key frames come only when asked for (or at the start): the
		// operator's interval of 600 s.
		fs::create_directories(root / "plugin_config" / "win-tolva");
		std::ofstream(root / "plugin_config" / "win-tolva" / "config.ini")
			<< "[encoder]\nforced_keyint=600\n";
		opts.config_dir = (root / "plugin_config").string();
		opts.module_path = TOLVA_MODULE_PATH;
		opts.module_data = TOLVA_MODULE_DATA;
		opts.match_code = match_code;
		started = host_startup(opts) && api.load() && host_create_output(opts) &&
			  host_start_output();
	}
	static void TearDownTestSuite()
	{
		if (root.empty())
			return;
		EXPECT_EQ(host_end_watched(), 0) << "libobs allocations leaked";
		if (!::testing::Test::HasFailure())
			fs::remove_all(root);
	}
	void SetUp() override
	{
		ASSERT_TRUE(started) << "the test host did not start";
		// What an earlier test left has gone.
		ASSERT_TRUE(eventually([] {
			return rtsp_client_count() == 0 && !api.tcp_server_connection(0);
		}, 60)) << "the host still serves an earlier connection";
	}

	static std::string auth() { return std::string("\r\nAuthorization: ") + player_id; }

	// The framed connection proves itself as the paired player (pairing
	// with the match code the first time).
	static void prove(framed_player &p)
	{
		std::string info = p.command("/serverinfo?" + id);
		ASSERT_NE(info, "") << "the host did not answer the player's /serverinfo in 20 s";
		if (info.find("<PairStatus>1</PairStatus>") != std::string::npos)
			return;
		std::string pair = p.command("/pair?" + id + "&devicename=" + test_text::hex("slow phone") +
					     "&salt=" + test_text::hex(match_code));
		ASSERT_NE(pair.find("<paired>1</paired>"), std::string::npos) << "/serverinfo: " << info
									      << "\n/pair: " << pair;
	}

	// Both streams interleaved on the framed connection.
	static void play_framed(framed_player &p, const char *url = tcp_url)
	{
		std::string reply = p.rtsp(std::string("OPTIONS ") + url + " RTSP/1.0\r\nCSeq: 1" + auth() +
					   "\r\n\r\n");
		ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
		std::string session;
		int cseq = 2;
		for (const char *stream : {"video", "audio"}) {
			std::string request = std::string("SETUP ") + url + "/streamid=" + stream +
					      " RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) +
					      "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1" + auth();
			if (!session.empty())
				request += "\r\nSession: " + session;
			reply = p.rtsp(request + "\r\n\r\n");
			ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
			session = between(reply, "Session: ", "\r\n");
		}
		for (const char *stream : {"video", "audio"}) {
			reply = p.rtsp(std::string("PLAY ") + url + "/streamid=" + stream +
				       " RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) +
				       "\r\nSession: " + session + auth() + "\r\n\r\n");
			ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
		}
	}

	// A framed player on TCP 47990 from 127.0.0.1 that proves itself and
	// plays; its video goes to `video`. Returns once the video comes.
	static void framed_playing(framed_player &p, video_timeline &video)
	{
		p.on_media = [&video](uint8_t channel, uint8_t *rtp, size_t n) {
			if (channel == 0)
				video.add(rtp, n);
		};
		ASSERT_TRUE(p.connect(47990));
		ASSERT_NO_FATAL_FAILURE(prove(p));
		ASSERT_NO_FATAL_FAILURE(play_framed(p));
		ASSERT_TRUE(eventually([&] { return video.count() >= 30; }, 30)) << "no video";
	}

	// The player asks for a key frame; true once one arrived after it.
	static bool key_frame_on_request(framed_player &p, video_timeline &video)
	{
		steady::time_point asked = steady::now();
		return p.control(idr_request) && eventually([&] { return video.key_after(asked); }, 30);
	}

	// The ENet player (peer 0 type 3) proves itself and plays with its
	// media on UDP (peer 1, connect type 1).
	static void enet_playing(enet_player &pl, udp_video &video, udp_video &audio)
	{
		ASSERT_TRUE(pl.connect(0, 3));
		std::string info = pl.command(0, "/serverinfo?" + id);
		if (info.find("<PairStatus>1</PairStatus>") == std::string::npos) {
			std::string pair = pl.command(0, "/pair?" + id + "&devicename=" +
							      test_text::hex("slow phone") + "&salt=" +
							      test_text::hex(match_code));
			ASSERT_NE(pair.find("<paired>1</paired>"), std::string::npos) << pair;
		}
		ASSERT_TRUE(pl.connect(1, 1));
		const std::string escaped_auth = std::string("\\r\\nAuthorization: ") + player_id;
		std::string session;
		int server_port[2] = {0, 0};
		udp_video *sockets[2] = {&video, &audio};
		for (int stream : {0, 1}) {
			std::string reply = pl.rtsp(
				1, std::string("SETUP ") + enet_url + "/streamid=" +
					   (stream ? "audio" : "video") + " RTSP/1.0\\r\\nCSeq: " +
					   std::to_string(3 + stream) +
					   "\\r\\nTransport: RTP/AVP/UDP;unicast;client_port=" +
					   std::to_string(sockets[stream]->port) + "-" +
					   std::to_string(sockets[stream]->port + 1) +
					   (session.empty() ? "" : "\\r\\nSession: " + session) +
					   escaped_auth);
			ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
			session = between(reply, "Session: ", "\r\n");
			server_port[stream] = atoi(between(reply, "server_port=", "-").c_str());
		}
		for (int stream : {0, 1}) {
			std::string reply = pl.rtsp(1, std::string("PLAY ") + enet_url + "/streamid=" +
							       (stream ? "audio" : "video") +
							       " RTSP/1.0\\r\\nCSeq: " +
							       std::to_string(5 + stream) +
							       "\\r\\nSession: " + session + escaped_auth);
			ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
		}
		for (int stream : {0, 1})
			sockets[stream]->punch((uint16_t)server_port[stream]);
		ASSERT_TRUE(eventually([&] {
			pl.tool.ask("idle 100");
			return video.timeline.count() >= 30;
		}, 30)) << "no video over UDP";
	}

	static inline fs::path root;
	static inline host_options opts;
	static inline bool started;
};

// Framed TCP on the local listener: beside the playing player, a stranger
// from 127.0.0.2 with a 4 KB receive buffer floods requests for 3 s and never
// reads, one such stranger connects before the player arrives (it holds the
// listener's served connection; the player's proof replaces it), and one
// floods alike and reads at a trickle (2 KB/s). The player keeps
// its video rate and gets the key frame it asks for; the peer that never
// reads is closed by the host, the trickling one is answered at its pace or
// closed.
TEST_F(SlowPeers, FramedTcpPlayerKeepsItsVideoBesideASlowPeer)
{
	const struct {
		const char *peer;
		bool before; // connects before the player arrives
		int pace;    // bytes per second it reads (0: none)
	} cases[] = {
		{"a stranger that floods and never reads", false, 0},
		{"a stranger there before the player that floods and never reads", true, 0},
		{"a stranger that reads at a trickle", false, 2048},
	};
	for (const auto &c : cases) [&] {
		SCOPED_TRACE(c.peer);
		ASSERT_TRUE(eventually([] {
			return rtsp_client_count() == 0 && !api.tcp_server_connection(0);
		}, 60)) << "the host still serves the previous case's connection";

		// The player alone.
		double alone = 0;
		{
			video_timeline video;
			framed_player p;
			ASSERT_NO_FATAL_FAILURE(framed_playing(p, video));
			steady::time_point from = steady::now();
			window_passes(from, 4);
			alone = video.rate(from, 4);
		}
		ASSERT_GE(alone, 5) << "the player's video alone is too thin to compare";
		ASSERT_TRUE(eventually([] {
			return rtsp_client_count() == 0 && !api.tcp_server_connection(0);
		}, 60));

		video_timeline video;
		auto p = std::make_unique<framed_player>();
		framed_player peer;
		peer.read_pace(c.pace);
		int asked = 0;
		steady::time_point from;
		const int window = 8;
		if (c.before) {
			ASSERT_TRUE(peer.connect_from("127.0.0.2", 47990, 4096));
			asked = peer.flood("/serverinfo", 3);
			ASSERT_NO_FATAL_FAILURE(framed_playing(*p, video)) << "beside a stranger there before";
			from = steady::now();
		} else {
			ASSERT_NO_FATAL_FAILURE(framed_playing(*p, video));
			ASSERT_TRUE(peer.connect_from("127.0.0.2", 47990, 4096));
			from = steady::now();
			asked = peer.flood("/serverinfo", 3);
		}
		ASSERT_GT(asked, 0);
		bool key = key_frame_on_request(*p, video);
		window_passes(from, window);
		double beside = video.rate(from, window);
		printf("[ %s ] video packets a second: %.1f alone; beside: %s\n", c.peer, alone,
		       video.per_second(from, window).c_str());
		EXPECT_GE(beside, kept_share * alone)
			<< "video packets per second: " << alone << " alone, " << beside << " beside "
			<< c.peer;
		EXPECT_TRUE(key) << "the key frame the player asked for did not come";

		// The peer is answered at its pace or closed by the host: it
		// reads on (fast now) until it has all its answers or its end.
		peer.read_pace(-1);
		EXPECT_TRUE(eventually([&] { return peer.wait_closed(0) || peer.replies_read() >= asked; },
				       60)) << peer.replies_read() << " of " << asked << " answers";
		if (c.pace == 0) {
			EXPECT_TRUE(peer.wait_closed(60)) << "the peer that never read is still served";
		}
		peer.finish();
		p.reset();
	}();
}

// The same device plays over ENet with its media on UDP, and over framed TCP
// from 127.0.0.2 with a 4 KB receive buffer, where it stops reading: the
// ENet player keeps its video rate, from then on and once the host's end of
// that connection is full, and the connection that does not read is ended.
TEST_F(SlowPeers, EnetPlayerKeepsItsVideoWhileItsTcpConnectionStopsReading)
{
	enet_player pl;
	ASSERT_TRUE(pl.tool.running());
	udp_video video, audio;
	ASSERT_NO_FATAL_FAILURE(enet_playing(pl, video, audio));
	double alone = 0;
	{
		serviced s(pl.tool);
		steady::time_point from = steady::now();
		window_passes(from, 4);
		alone = video.timeline.rate(from, 4);
	}
	ASSERT_GE(alone, 5) << "the ENet player's video alone is too thin to compare";

	log_capture log;
	framed_player tcp;
	auto s = std::make_unique<serviced>(pl.tool);
	const int small = 4096;
	ASSERT_TRUE(tcp.connect_from("127.0.0.2", 47990, small));
	ASSERT_NO_FATAL_FAILURE(prove(tcp));
	ASSERT_NO_FATAL_FAILURE(play_framed(tcp));
	ASSERT_TRUE(eventually([&] { return tcp.media_frames(0) > 0; })) << "no video on TCP";
	// The host may hold little for the connection that does not read:
	// its end's send buffer is small too, and fills at once.
	GSocketConnection *served = api.tcp_server_connection(0);
	ASSERT_NE(served, nullptr);
	int host_fd = g_socket_get_fd(g_socket_connection_get_socket(served));
	ASSERT_EQ(setsockopt(host_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
	steady::time_point stopped_reading = steady::now();
	tcp.read_pace(0);
	EXPECT_TRUE(eventually([&] {
		return api.tcp_server_connection(0) != served || host_end_full(host_fd);
	}, 60)) << "the host's end of the connection that does not read never filled";
	const int window = 10;
	steady::time_point from = steady::now();
	window_passes(from, window);
	int seconds = (int)std::chrono::duration_cast<std::chrono::seconds>(steady::now() -
									     stopped_reading)
			      .count();
	double whole = video.timeline.rate(stopped_reading, seconds);
	double after = video.timeline.rate(from, window);
	printf("[ ENet player ] video packets a second: %.1f alone; from when its TCP connection "
	       "stopped reading: %s\n",
	       alone, video.timeline.per_second(stopped_reading, seconds).c_str());
	EXPECT_GE(after, kept_share * alone)
		<< "ENet video packets per second: " << alone << " alone, " << after
		<< " once the host's end of the TCP connection that does not read was full";
	EXPECT_GE(whole, kept_share * alone)
		<< "ENet video packets per second: " << alone << " alone, " << whole
		<< " from when the TCP connection stopped reading";
	auto lines_of = [&](const char *what) {
		std::string out;
		for (const std::string &line : log.snapshot())
			if (line.find(what) != std::string::npos && line.find("127.0.0.2") != std::string::npos)
				out += line + "\n";
		return out;
	};
	EXPECT_TRUE(eventually([&] { return !lines_of("ended:").empty(); }, 30))
		<< "no line ends the connection that does not read; its lines:\n" << lines_of("");
	tcp.read_pace(-1);
	EXPECT_TRUE(tcp.wait_closed(60)) << "the connection that did not read is still served";
	tcp.finish();
	s.reset();
	pl.tool.ask("disconnect 1 0");
	pl.tool.ask("disconnect 0 0");
}

// The output stops, then ends, while a peer on one carrier owes the answer
// to a /cancel whose launcher leaves the quit message unread and never reads
// (over ENet it stops servicing its host; on TCP 47990 and on an ICE stream
// it stops reading, with a 4 KB receive buffer), and beside it a player on
// another framed connection stops reading its media with the host's end of
// its socket full. Each step ends: a hang shows as one that has not
// returned after 20 s (then the peers go, and it must end after all).
TEST_F(SlowPeers, TheOutputStopsAndEndsWhateverThePeersDo)
{
	enum carrier { enet, tcp, ice };
	const struct {
		const char *owing; // the carrier of the peer that owes the answer
		carrier on;
	} cases[] = {{"ENet", enet}, {"TCP", tcp}, {"ICE stream", ice}};
	const int small = 4096;
	for (const auto &c : cases) [&] {
		SCOPED_TRACE(std::string("the answer owed over ") + c.owing);
		ASSERT_TRUE(eventually([] {
			return rtsp_client_count() == 0 && !api.tcp_server_connection(0);
		}, 60)) << "the host still serves the previous case's connection";
		deaf_launcher launcher;
		ASSERT_TRUE(launcher.start_ready("unread")) << launcher.said();

		// A framed connection of the host: on TCP 47990 from `from`, or
		// an ICE stream (player 0) on a loopback pair; the host's end of
		// its socket.
		auto framed = [&](framed_player &p, const char *from, int *host_fd) {
			if (from) {
				ASSERT_TRUE(p.connect_from(from, 47990, small));
				ASSERT_NO_FATAL_FAILURE(prove(p));
				GSocketConnection *served = api.tcp_server_connection(0);
				ASSERT_NE(served, nullptr);
				*host_fd = g_socket_get_fd(g_socket_connection_get_socket(served));
				return;
			}
			int player_end = -1;
			ASSERT_TRUE(tcp_pair(&player_end, host_fd));
			setsockopt(player_end, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
			GSocket *socket = g_socket_new_from_fd(*host_fd, nullptr);
			ASSERT_NE(socket, nullptr);
			GSocketConnection *stream = g_socket_connection_factory_create_connection(socket);
			int accepted = api.nice_server_accept_stream(G_IO_STREAM(stream), 0);
			g_object_unref(stream);
			g_object_unref(socket);
			ASSERT_EQ(accepted, 1);
			p.adopt(player_end);
			ASSERT_NO_FATAL_FAILURE(prove(p));
		};

		// The player whose media fills its connection: on TCP, unless
		// the owing peer is there (then on the ICE stream).
		framed_player media;
		int media_fd = -1;
		ASSERT_NO_FATAL_FAILURE(framed(media, c.on == tcp ? nullptr : "127.0.0.2", &media_fd));
		ASSERT_EQ(setsockopt(media_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
		ASSERT_NO_FATAL_FAILURE(play_framed(media));
		ASSERT_TRUE(eventually([&] { return media.media_frames(0) > 0; })) << "no video";

		enet_player pl;
		framed_player owing;
		std::thread silent;
		if (c.on == enet) {
			ASSERT_TRUE(pl.connect(0, 3));
			std::string info = pl.command(0, "/serverinfo?" + id);
			ASSERT_NE(info.find("<PairStatus>1</PairStatus>"), std::string::npos) << info;
			ASSERT_TRUE(pl.send(0, "/cancel?" + id));
			silent = std::thread([&] { pl.tool.ask("pause 15000"); });
		} else {
			int owing_fd = -1;
			ASSERT_NO_FATAL_FAILURE(framed(owing, c.on == tcp ? "127.0.0.3" : nullptr, &owing_fd));
			owing.read_pace(0);
			ASSERT_TRUE(owing.send(3, "/cancel?" + id));
		}
		media.read_pace(0);
		steady::time_point waited;
		EXPECT_TRUE(eventually([&] { return launcher.message_waited(&waited); }))
			<< "the cancel is not at work: " << launcher.said();
		// Full, or no longer the host's.
		EXPECT_TRUE(eventually([&] { return host_end_full(media_fd); }, 60))
			<< "the host's end of the player that does not read never filled";

		for (const char *step : {"stop", "end"}) {
			SCOPED_TRACE(step);
			std::atomic<bool> done{false};
			steady::time_point began = steady::now();
			std::thread t([&] {
				if (!strcmp(step, "stop"))
					host_stop_output();
				else
					host_destroy_output();
				done = true;
			});
			bool ended = eventually([&] { return done.load(); }, 20);
			EXPECT_TRUE(ended) << "the output's " << step << " hangs";
			if (!ended) {
				// The peers go: what it waits on fails.
				media.finish();
				owing.finish();
				hang_report report(std::string("the output's ") + step +
							   " after the peers went",
						   120);
				t.join();
			} else {
				t.join();
			}
			printf("[ %s ] the output's %s took %lld ms\n", c.owing, step,
			       (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
				       steady::now() - began)
				       .count());
		}
		if (silent.joinable())
			silent.join();
		EXPECT_TRUE(eventually([&] { return launcher.ended.load(); })) << "the launcher still runs";
		media.finish();
		owing.finish();
		if (c.on == enet)
			pl.tool.ask("disconnect 0 0");
		ASSERT_TRUE(host_create_output(opts) && host_start_output())
			<< "the output did not come back";
	}();
}

} // namespace
