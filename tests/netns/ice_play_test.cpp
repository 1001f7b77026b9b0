/* A player's visit over a call: the module runs in the test host inside the
 * host's network namespace, with a kamailio of the test there; the player
 * (tools/ice-caller) calls from its own namespace, pairs with the match code
 * and runs RTSP on its end of the ICE path, and ffmpeg decodes the video and
 * audio that come interleaved on the same path. On the UDP path the player
 * becomes the stock-ENet client of the remote player's ENet server; on a
 * reliable stream it joins the stream to a socket of the test, whose framed
 * player speaks to the ICE-stream server. */
#include "call_namespaces.h"
#include "kamailio_process.h"
#include "module_sip_client.h"
#include "service_stub.h"

#include "enet_player.h"
#include "framed_player.h"
#include "call_host.h"
#include "rtp_relay.h"
#include "rtsp_play.h"

#include "../unit/log_capture.h"
#include "../unit/missing_environment.h"
#include "../unit/test_text.h"

#include "md5.h"
#include "plugin_settings.h"
#include "ssc/ssc_sip.h"

#include <gtest/gtest.h>
#include <obs.h>

#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace ice_call;

namespace {

const char *const match_code = "4711";
const char *const player_id = "ice-visit-player-0123456789";

/* Whether an ICE-stream server instance serves a stream, from the module
 * the host loaded. */
bool (*stream_served)(uint32_t player);

/* The player's requests, through the caller that became the ENet tool. */
struct call_player : enet_requests<caller_process> {
	using enet_requests<caller_process>::enet_requests;
};

/* The player on the far end of a reliable stream: the test's framed player
 * on its end of the caller's socket, taking rtsp_play's requests in the ENet
 * tool's text form. Its interleaved media goes to the receiver's relays from
 * a socket of the player's namespace. */
struct stream_player {
	framed_player framed;
	int media_fd = -1;
	std::atomic<uint16_t> ports[2] = {0, 0};

	struct tool {
		stream_player &s;
		std::string ask(const std::string &command)
		{
			int p = 0, video = 0, audio = 0;
			if (sscanf(command.c_str(), "forward %d %d %d", &p, &video, &audio) == 3) {
				s.ports[0] = (uint16_t)video;
				s.ports[1] = (uint16_t)audio;
				return "forwarding " + std::to_string(p);
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
			return "idle";
		}
	} peer{*this};

	/* Starts on the socket, the media socket made in the player's
	 * namespace. */
	bool start(int fd, namespaces &ns)
	{
		if (!namespaces::enter(ns.player))
			return false;
		uint16_t port = 0;
		media_fd = rtp_relay::udp_bound(0, &port);
		if (!ns.enter_host())
			return false;
		framed.on_media = [this](uint8_t channel, uint8_t *rtp, size_t n) {
			uint16_t to = channel == 0 ? ports[0].load() : channel == 2 ? ports[1].load() : 0;
			if (to)
				rtp_relay::send_to(media_fd, rtp, n, to);
		};
		framed.adopt(fd);
		return media_fd >= 0;
	}
	~stream_player()
	{
		framed.finish();
		if (media_fd >= 0)
			close(media_fd);
	}

	std::string command(const std::string &request) { return framed.command(request); }
	std::string rtsp(int, const std::string &escaped)
	{
		return framed.rtsp(peer_text_unescape(escaped) + "\r\n\r\n");
	}
};

class IcePlay : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ns = new namespaces();
		ASSERT_TRUE(ns->create());
		ASSERT_TRUE(ns->enter_host());
		setenv("SU_DEBUG", "0", 1);
		root = rtp_relay::temp_dir();
		setenv("XDG_CONFIG_HOME", (root + "/xdg").c_str(), 1);
		kamailio = new kamailio_process(sip_password, host_ip, "calls.cfg");
		ASSERT_TRUE(kamailio->start());
		ASSERT_TRUE(start_turn_server(turn, root));

		/* The host has no uuid of the built-in service: the test's SIP
		 * client registers at the test's kamailio instead. */
		started = start_call_host(root, match_code, "");
		ASSERT_TRUE(started);
		ASSERT_TRUE(module_sip_client::find());
		ASSERT_TRUE(module_symbol("_Z24nice_server_is_connectedj", stream_served));
		/* The stand-in service, which the module's settings then name. */
		void (*reset_settings)(void);
		ASSERT_TRUE(module_symbol("_Z30plugin_settings_reset_for_testv", reset_settings));
		stub = new ServiceStub();
		ASSERT_TRUE(stub->start()) << stub->why();
		reset_settings();
		host = new host_runner(module_sip_client::loop, module_sip_client::quit_current);
		ASSERT_TRUE(eventually([] { return kamailio->has_aor("host1"); }, 10))
			<< kamailio->ul_dump();
	}
	static void TearDownTestSuite()
	{
		delete host;
		if (started) {
			host_stop_output();
			host_shutdown();
		}
		turn.stop();
		delete kamailio;
		delete stub;
		if (ns)
			ns->destroy();
		delete ns;
		if (!::testing::Test::HasFailure())
			fs::remove_all(root);
	}

	static inline namespaces *ns;
	static inline kamailio_process *kamailio;
	static inline ServiceStub *stub;
	static inline child turn;
	static inline host_runner *host;
	static inline std::string root;
	static inline bool started;
};

/* The host's user shows a match code for the next visit (a pairing, or a
 * call that a code admitted, leaves none). */
void set_match_code()
{
	obs_data_t *d = obs_data_create();
	obs_data_set_string(d, "match_code", match_code);
	host_update_output(d);
	obs_data_release(d);
}

/* Pairs the player with the match code, unless an earlier visit of this
 * run already did (the code pairs one device). */
template <class Command> void pair_once(Command command)
{
	const std::string id = std::string("uniqueid=") + player_id;
	if (command("/serverinfo?" + id).find("<PairStatus>1</PairStatus>") != std::string::npos)
		return;
	std::string paired = command("/pair?" + id + "&devicename=" + test_text::hex("ice") +
				     "&salt=" + test_text::hex(match_code));
	ASSERT_NE(paired.find("<paired>1</paired>"), std::string::npos) << paired;
}

/* RTSP on peer `peer` of the player, the media interleaved on the ICE path:
 * ffmpeg in the player's namespace decodes whole frames of video and audio. */
template <class Player>
void play_and_decode(namespaces &ns, Player &p, int peer, const std::string &id = player_id)
{
	/* The media reaches loopback ports of the player's namespace: the
	 * relays and decoders live there. */
	const std::string dir = rtp_relay::temp_dir();
	rtp_relay::media_receiver receiver;
	ASSERT_TRUE(namespaces::enter(ns.player));
	bool opened = receiver.open(dir);
	ASSERT_TRUE(ns.enter_host());
	ASSERT_TRUE(opened);

	rtsp_play(p, peer, true, receiver, "\\r\\nAuthorization: " + id);
	if (::testing::Test::HasFatalFailure())
		return;
	const long frame_size = 640 * 360 * 3 / 2;
	EXPECT_GE(rtp_relay::frames_of_size(dir + "/got_video.md5", 0, frame_size), 60)
		<< "see " << dir;
	EXPECT_GE(rtp_relay::hashes(dir + "/got_audio.md5", 0).size(), 100u) << "see " << dir;
	if (!::testing::Test::HasFailure())
		fs::remove_all(dir);
}

/* The player's call that becomes a stock-ENet client on its path. */
call_options enet_call()
{
	call_options o;
	o.extra = {"--enet-peer", TOLVA_ENET_PEER};
	return o;
}

/* That call once its path is proven, its control peer (0) paired with the
 * match code; `more` are further options of the caller. */
struct enet_visit {
	caller_process caller;
	call_player p{caller};
	explicit enet_visit(namespaces &ns, const std::vector<std::string> &more = {})
		: caller(ns.player, with(enet_call(), more))
	{
	}
	static call_options with(call_options o, const std::vector<std::string> &more)
	{
		o.extra.insert(o.extra.end(), more.begin(), more.end());
		return o;
	}
	void start()
	{
		ASSERT_TRUE(caller.until("SOCKET"));
		ASSERT_TRUE(p.connect(0, 3));
		pair_once([&](const std::string &request) { return p.command(0, request); });
	}
};

TEST_F(IcePlay, CallerPairsAndDecodesVideoOverTheUdpPath)
{
	set_match_code();
	enet_visit visit(*ns);
	visit.start();
	if (HasFatalFailure())
		return;
	call_player &p = visit.p;
	ASSERT_TRUE(p.connect(1, 5));
	play_and_decode(*ns, p, 1);
	if (HasFatalFailure())
		return;

	EXPECT_EQ(p.peer.ask("disconnect 1 0"), "disconnected 1");
	EXPECT_TRUE(eventually([] { return rtsp_client_count() == 0; }));
	EXPECT_EQ(p.peer.ask("disconnect 0 0"), "disconnected 0");
	call_result r = visit.caller.wait();
	EXPECT_TRUE(r.has("ANSWER 200")) << r.out;
}

/* The picture a newcomer takes over a call: the caller hands --dump to the
 * ENet tool it becomes, RTSP runs on a connect-type-5 peer with a key frame
 * asked for on channel 1, and the tool writes the video interleaved on the
 * ICE path as an H.264 file that ffmpeg decodes from its first frame to its
 * last, without an error, at the host's size. */
TEST_F(IcePlay, CallerDumpIsAPictureFfmpegDecodes)
{
	ASSERT_TRUE(eventually([] {
		return !stream_served(0) && !stream_served(1) && rtsp_client_count() == 0;
	}, 30));
	set_match_code();
	const std::string dir = rtp_relay::temp_dir();
	const std::string dump = dir + "/picture.h264";
	enet_visit visit(*ns, {"--dump", dump});
	visit.start();
	if (HasFatalFailure())
		return;
	call_player &p = visit.p;
	ASSERT_TRUE(p.connect(1, 5));
	const std::string auth = std::string("\\r\\nAuthorization: ") + player_id;
	std::string session;
	for (const char *stream : {"video", "audio"}) {
		std::string request = std::string("SETUP ") + rtsp_url + "/streamid=" + stream +
				      " RTSP/1.0\\r\\nCSeq: 1\\r\\nTransport: "
				      "RTP/AVP/TCP;unicast;interleaved=0-1";
		if (!session.empty())
			request += "\\r\\nSession: " + session;
		std::string reply = p.rtsp(1, request + auth);
		ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
		session = header_value(reply, "Session: ");
	}
	for (const char *stream : {"video", "audio"}) {
		std::string request = std::string("PLAY ") + rtsp_url + "/streamid=" + stream +
				      " RTSP/1.0\\r\\nCSeq: 2\\r\\nSession: " + session;
		std::string reply = p.rtsp(1, request + auth);
		EXPECT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
	}
	EXPECT_EQ(p.peer.ask("send 1 1 \\x01\\x03"), "sent 1");

	const long frame_size = 640 * 360 * 3 / 2;
	const std::string decoded = dir + "/picture.md5", log = dir + "/decode.log";
	auto decode = [&] {
		return rtp_relay::run({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-loglevel",
				       "error", "-i", dump, "-f", "framemd5", decoded},
				      log);
	};
	EXPECT_TRUE(eventually([&] {
		p.peer.ask("idle 500");
		return decode() == 0 && rtp_relay::frames_of_size(decoded, 0, frame_size) >= 30;
	}, 60)) << "see " << dir;
	EXPECT_EQ(p.peer.ask("disconnect 1 0"), "disconnected 1");
	EXPECT_TRUE(eventually([] { return rtsp_client_count() == 0; }));
	EXPECT_EQ(p.peer.ask("disconnect 0 0"), "disconnected 0");
	EXPECT_TRUE(visit.caller.wait().has("ANSWER 200"));

	/* The whole file: every frame decodes, and ffmpeg has nothing to say. */
	ASSERT_EQ(decode(), 0) << "see " << dir;
	size_t frames = rtp_relay::hashes(decoded, 0).size();
	EXPECT_GE(frames, 30u);
	EXPECT_EQ(rtp_relay::frames_of_size(decoded, 0, frame_size), (int)frames) << "see " << dir;
	std::ifstream errors(log);
	EXPECT_EQ(std::string(std::istreambuf_iterator<char>(errors), {}), "") << "see " << dir;
	if (!HasFailure())
		fs::remove_all(dir);
}

/* The player calls again right after a call: the host's ENet server still
 * serves the first call's socket (its session ends only after 11 s of
 * silence) when the new call's busy test closes it. The server lets go of
 * the socket before it is closed: no receive error is logged, and the next
 * call is served. */
TEST_F(IcePlay, ACallEndedByTheNextCallLogsNoReceiveError)
{
	log_capture log;
	for (int call = 0; call < 2; call++) {
		SCOPED_TRACE(call);
		/* The code admits each call, whatever the service would say. */
		set_match_code();
		enet_visit visit(*ns);
		visit.start();
		if (HasFatalFailure()) {
			ADD_FAILURE() << visit.caller.wait().out << log.all();
			return;
		}
		std::string info = visit.p.command(0, std::string("/serverinfo?uniqueid=") + player_id);
		EXPECT_NE(info.find("<PairStatus>1</PairStatus>"), std::string::npos) << info;
		EXPECT_EQ(visit.p.peer.ask("disconnect 0 0"), "disconnected 0");
		call_result r = visit.caller.wait();
		EXPECT_TRUE(r.has("ANSWER 200")) << r.out;
	}
	EXPECT_TRUE(log.has("sip socket player[0] ended by its call")) << log.all();
	EXPECT_FALSE(log.has("receive fail")) << log.all();
}

/* The host's event descriptors (each main context holds one to wake it),
 * listed by number. */
std::vector<std::string> event_descriptors()
{
	std::vector<std::string> fds;
	std::error_code ec;
	for (const fs::directory_entry &e : fs::directory_iterator("/proc/self/fd", ec))
		if (fs::read_symlink(e.path(), ec).string() == "anon_inode:[eventfd]")
			fds.push_back(e.path().filename().string());
	return fds;
}

std::string listed(const std::vector<std::string> &fds)
{
	std::string out;
	for (const std::string &fd : fds)
		out += " " + fd;
	return out;
}

/* Reliable calls: pseudo-TCP on a UDP pair, plain and inside KCP, an ICE-TCP
 * pair, and a relayed call (carried on the reliable stream). The player pairs
 * and plays over the stream the ICE-stream server took. When the player
 * leaves, the caller hangs up, and the host ends the RTSP client and lets the
 * stream go. An unreliable call on an ICE-TCP pair is the same visit over
 * the connection that the framed TCP server takes from its slot. The ICE-TCP
 * call comes twice, and no call keeps an event descriptor: the host holds as
 * many after each call as after the first. */
TEST_F(IcePlay, CallerPairsAndDecodesVideoOverTheReliableStream)
{
	const struct {
		const char *path;
		std::vector<std::string> extra;
		bool reliable = true;
	} cases[] = {
		{"pseudo-TCP over UDP", {"--udp-only"}},
		{"pseudo-TCP inside KCP over UDP", {"--udp-only", "--kcp"}},
		{"ICE-TCP", {"--tcp-only"}},
		{"ICE-TCP again", {"--tcp-only"}},
		{"relayed by the TURN server",
		 {"--relay", "--relay-line", std::string(host_ip) + " 3478 turnu turnp"}},
		{"unreliable ICE-TCP, carried by the TCP server", {"--tcp-only"}, false},
	};
	std::vector<std::string> first_events;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		/* The previous call has left its player slot. */
		ASSERT_TRUE(eventually([] {
			return !stream_served(0) && !stream_served(1) && rtsp_client_count() == 0;
		}, 30));
		set_match_code();
		int sv[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
		call_options o;
		o.extra = {"--timeout", "120"};
		if (c.reliable)
			o.extra.push_back("--reliable");
		o.extra.insert(o.extra.end(), c.extra.begin(), c.extra.end());
		o.stream_fd = sv[1];
		caller_process caller(ns->player, o);
		close(sv[1]);
		stream_player p;
		ASSERT_TRUE(p.start(sv[0], *ns));
		ASSERT_TRUE(caller.until("BRIDGED"));
		EXPECT_EQ(eventually([] { return stream_served(0); }, c.reliable ? 20 : 1), c.reliable);

		pair_once([&](const std::string &request) { return p.command(request); });
		if (HasFatalFailure())
			return;
		play_and_decode(*ns, p, 0);
		if (HasFatalFailure())
			return;

		p.framed.finish();
		call_result r = caller.wait();
		EXPECT_TRUE(r.has("ANSWER 200")) << r.out;
		EXPECT_EQ(r.exit_code, 0) << r.out;
		EXPECT_TRUE(eventually([] { return rtsp_client_count() == 0; }));
		EXPECT_TRUE(eventually([] { return !stream_served(0); }));
		if (&c == &cases[0]) {
			first_events = event_descriptors();
			continue;
		}
		EXPECT_TRUE(eventually([&] {
			return event_descriptors().size() <= first_events.size();
		})) << "event descriptors after the first call:" << listed(first_events)
		    << "; now:" << listed(event_descriptors());
	}
}

/* A caller that no code admits and the service vouches for with a time
 * limit: the call is answered after the check, and the player, known by its
 * SIP identity, plays over its stream. */
TEST_F(IcePlay, TimeLimitedCallerVouchedForByTheServicePlays)
{
	TOLVA_NEEDS_SEALED_PROCESSES();
	ASSERT_TRUE(eventually([] {
		return !stream_served(0) && !stream_served(1) && rtsp_client_count() == 0;
	}, 30));
	obs_data_t *d = obs_data_create();
	obs_data_set_string(d, "match_code", "");
	host_update_output(d);
	obs_data_release(d);
	const std::string caller = std::string("vouched@") + host_ip;
	const std::string joined = std::string("host1@") + host_ip + caller;
	char token[33];
	md5_hex(joined.data(), joined.size(), token);
	stub->plan(std::string("{\"default\": {\"reply\": {\"tokens\": [{\"token\": \"") + token +
		   "\", \"expire_in\": 600, \"membership\": 1}]}}}");
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
	call_options o;
	o.user = "vouched";
	o.extra = {"--reliable", "--udp-only", "--timeout", "120"};
	o.stream_fd = sv[1];
	caller_process call(ns->player, o);
	close(sv[1]);
	stream_player p;
	ASSERT_TRUE(p.start(sv[0], *ns));
	ASSERT_TRUE(call.until("BRIDGED"));
	EXPECT_GT(stub->received_count(), 0u);
	std::string info = p.command("/serverinfo?uniqueid=" + caller);
	EXPECT_NE(info.find("<PairStatus>1</PairStatus>"), std::string::npos) << info;
	play_and_decode(*ns, p, 0, caller);
	if (HasFatalFailure())
		return;
	p.framed.finish();
	call_result r = call.wait();
	EXPECT_TRUE(r.has("ANSWER 200")) << r.out;
	EXPECT_TRUE(eventually([] { return rtsp_client_count() == 0; }));
}

/* The video and the audio each over a call of their own: the player calls
 * for the "video" and "audio" streams first, then for the application, over
 * which it pairs and asks for the media by RTSP; the host sends each
 * stream's RTP from the socket of its call, and the player passes it to the
 * decoders. */
TEST_F(IcePlay, VideoAndAudioGoOverCallsOfTheirOwn)
{
	ASSERT_TRUE(eventually([] { return rtsp_client_count() == 0; }, 30));
	set_match_code();
	const std::string dir = rtp_relay::temp_dir();
	rtp_relay::media_receiver receiver;
	ASSERT_TRUE(namespaces::enter(ns->player));
	bool opened = receiver.open(dir);
	ASSERT_TRUE(ns->enter_host());
	ASSERT_TRUE(opened);
	std::vector<std::unique_ptr<caller_process>> streams;
	for (int stream : {0, 1}) {
		call_options o;
		o.extra = {"--media", stream ? "audio" : "video", "--timeout", "120",
			   "--forward-to", std::to_string(receiver.client_port(stream))};
		streams.push_back(std::make_unique<caller_process>(ns->player, o));
		ASSERT_TRUE(streams.back()->until("FORWARDING"));
	}
	enet_visit visit(*ns);
	visit.start();
	if (HasFatalFailure())
		return;
	call_player &p = visit.p;
	/* A peer of connect type 1: its media goes by UDP. */
	ASSERT_TRUE(p.connect(1, 1));
	rtsp_play(p, 1, false, receiver, std::string("\\r\\nAuthorization: ") + player_id);
	if (HasFatalFailure())
		return;
	const long frame_size = 640 * 360 * 3 / 2;
	EXPECT_GE(rtp_relay::frames_of_size(dir + "/got_video.md5", 0, frame_size), 60)
		<< "see " << dir;
	EXPECT_GE(rtp_relay::hashes(dir + "/got_audio.md5", 0).size(), 100u) << "see " << dir;
	EXPECT_EQ(p.peer.ask("disconnect 1 0"), "disconnected 1");
	EXPECT_TRUE(eventually([] { return rtsp_client_count() == 0; }));
	EXPECT_EQ(p.peer.ask("disconnect 0 0"), "disconnected 0");
	EXPECT_TRUE(visit.caller.wait().has("ANSWER 200"));
	for (auto &s : streams) {
		call_result r = s->wait();
		EXPECT_TRUE(r.has("ANSWER 200")) << r.out;
		EXPECT_EQ(r.exit_code, 0) << r.out;
	}
	if (!HasFailure())
		fs::remove_all(dir);
}

} // namespace
