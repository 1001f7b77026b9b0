/* Calls that read slowly or not at all, with the module in the test host
 * inside the host's network namespace and a kamailio of the test there; the
 * callers (tools/ice-caller) call from the player's namespace, their end of
 * the call joined to a socket of the test.
 * - Beside a player on TCP 47990 of that namespace, the same device calls,
 *   over a reliable stream (the ICE-stream server) or over ICE-TCP (the
 *   framed TCP server's instance over SIP), plays, floods requests for 3 s
 *   and then reads no more, or at a trickle (over ICE-TCP the host's end of
 *   the call's socket is shrunk, and the window starts once it is full). The
 *   player's video rate stays at least 0.8 of its rate alone (both counted
 *   in the same run), the key frame it asks for meanwhile comes, and the
 *   call is served at its pace or ended.
 * - A time-limited guest on a framed call that owes the answer to a /cancel
 *   and reads no more is ended when its visit ends and when its pairing is
 *   revoked, and the slot takes the next call. */
#include "call_namespaces.h"
#include "kamailio_process.h"
#include "module_sip_client.h"
#include "service_stub.h"

#include "call_host.h"
#include "framed_player.h"
#include "rtp_relay.h"
#include "video_rate.h"

#include "md5.h"

#include "../unit/deaf_launcher.h"
#include "../unit/log_capture.h"
#include "../unit/test_text.h"
#include "../unit/test_wait.h"

#include <gtest/gtest.h>
#include <obs.h>

#include <gio/gio.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace ice_call;

namespace {

const char *const match_code = "5193";
const char *const player_id = "slow-call-player-0123456789";
const std::string id = std::string("uniqueid=") + player_id;
const char *const rtsp_url = "rtsp://127.0.0.1:47990";
const std::vector<uint8_t> idr_request = {0x01, 0x03};
const double kept_share = 0.8;

/* From the module the host loaded: whether an ICE-stream server instance
 * serves a stream, and the connection a framed TCP instance serves. */
bool (*stream_served)(uint32_t player);
struct _GSocketConnection *(*tcp_connection)(int instance);

int rtsp_client_count()
{
	obs_data_t *s = obs_output_get_settings(host_output());
	int n = (int)obs_data_get_int(s, "rtsp_client_count");
	obs_data_release(s);
	return n;
}

void set_match_code()
{
	obs_data_t *d = obs_data_create();
	obs_data_set_string(d, "match_code", match_code);
	host_update_output(d);
	obs_data_release(d);
}

/* The framed connection proves itself as the paired device (which pairs
 * with the match code the first time). */
void prove(framed_player &p)
{
	std::string info = p.command("/serverinfo?" + id);
	ASSERT_NE(info, "") << "the host did not answer /serverinfo in 20 s";
	if (info.find("<PairStatus>1</PairStatus>") != std::string::npos)
		return;
	std::string pair = p.command("/pair?" + id + "&devicename=" + test_text::hex("slow call") +
				     "&salt=" + test_text::hex(match_code));
	ASSERT_NE(pair.find("<paired>1</paired>"), std::string::npos) << pair;
}

/* Both streams interleaved on the framed connection. */
void play_framed(framed_player &p)
{
	const std::string auth = std::string("\r\nAuthorization: ") + player_id;
	std::string reply =
		p.rtsp(std::string("OPTIONS ") + rtsp_url + " RTSP/1.0\r\nCSeq: 1" + auth + "\r\n\r\n");
	ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
	std::string session;
	int cseq = 2;
	for (const char *stream : {"video", "audio"}) {
		std::string request = std::string("SETUP ") + rtsp_url + "/streamid=" + stream +
				      " RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) +
				      "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1" + auth;
		if (!session.empty())
			request += "\r\nSession: " + session;
		reply = p.rtsp(request + "\r\n\r\n");
		ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
		size_t at = reply.find("Session: ");
		ASSERT_NE(at, std::string::npos) << reply;
		session = reply.substr(at + 9, reply.find("\r\n", at) - at - 9);
	}
	for (const char *stream : {"video", "audio"}) {
		reply = p.rtsp(std::string("PLAY ") + rtsp_url + "/streamid=" + stream +
			       " RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) + "\r\nSession: " +
			       session + auth + "\r\n\r\n");
		ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply;
	}
}

class SlowCalls : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ns = new namespaces();
		ASSERT_TRUE(ns->create());
		ASSERT_TRUE(ns->enter_host());
		setenv("SU_DEBUG", "0", 1);
		root = rtp_relay::temp_dir();
		setenv("XDG_CONFIG_HOME", (root + "/xdg").c_str(), 1);
		/* Key frames only when asked for (or at the start). */
		fs::create_directories(root + "/plugin_config/win-tolva");
		std::ofstream(root + "/plugin_config/win-tolva/config.ini")
			<< "[encoder]\nforced_keyint=600\n";
		kamailio = new kamailio_process(sip_password, host_ip, "calls.cfg");
		ASSERT_TRUE(kamailio->start());
		started = start_call_host(root, match_code, "");
		ASSERT_TRUE(started);
		ASSERT_TRUE(module_sip_client::find());
		ASSERT_TRUE(module_symbol("_Z24nice_server_is_connectedj", stream_served));
		ASSERT_TRUE(module_symbol("_Z21tcp_server_connectioni", tcp_connection));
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
		delete kamailio;
		delete stub;
		if (ns)
			ns->destroy();
		delete ns;
		if (!::testing::Test::HasFailure())
			fs::remove_all(root);
	}

	/* Nothing of an earlier call or player is served any more. */
	static bool idle()
	{
		return !stream_served(0) && !stream_served(1) && !tcp_connection(0) &&
		       !tcp_connection(1) && rtsp_client_count() == 0;
	}

	static inline namespaces *ns;
	static inline kamailio_process *kamailio;
	static inline ServiceStub *stub;
	static inline host_runner *host;
	static inline std::string root;
	static inline bool started;
};

/* The player plays on TCP 47990; the same device calls and plays over its
 * call, then floods requests and stops reading it or reads it at 2 KB/s (its
 * end of the call's socket buffers 4 KB). */
TEST_F(SlowCalls, APlayerKeepsItsVideoBesideACallThatReadsSlowly)
{
	const struct {
		const char *call;
		std::vector<std::string> extra;
		bool reliable;
		int pace; /* bytes per second the call reads (0: none) */
	} cases[] = {
		{"a reliable stream that stops reading", {"--reliable", "--udp-only"}, true, 0},
		{"a reliable stream read at a trickle", {"--reliable", "--udp-only"}, true, 2048},
		{"a framed TCP call that stops reading", {"--tcp-only"}, false, 0},
		{"a framed TCP call read at a trickle", {"--tcp-only"}, false, 2048},
	};
	for (const auto &c : cases) [&] {
		SCOPED_TRACE(c.call);
		ASSERT_TRUE(eventually(idle, 60)) << "the host still serves an earlier call or player";
		set_match_code();

		video_timeline video;
		framed_player local;
		local.on_media = [&video](uint8_t channel, uint8_t *rtp, size_t n) {
			if (channel == 0)
				video.add(rtp, n);
		};
		ASSERT_TRUE(local.connect(47990));
		ASSERT_NO_FATAL_FAILURE(prove(local));
		ASSERT_NO_FATAL_FAILURE(play_framed(local));
		ASSERT_TRUE(eventually([&] { return video.count() >= 30; }, 30)) << "no video";
		steady::time_point from = steady::now();
		window_passes(from, 4);
		double alone = video.rate(from, 4);
		ASSERT_GE(alone, 5) << "the player's video alone is too thin to compare";

		/* The code admits the call (the player's pairing used it up). */
		set_match_code();
		int sv[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
		const int small = 4096;
		setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
		setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
		call_options o;
		o.extra = {"--timeout", "120"};
		o.extra.insert(o.extra.end(), c.extra.begin(), c.extra.end());
		o.stream_fd = sv[1];
		caller_process caller(ns->player, o);
		close(sv[1]);
		framed_player call;
		call.adopt(sv[0]);
		ASSERT_TRUE(caller.until("BRIDGED"));
		auto call_served = [&] { return c.reliable ? stream_served(0) : tcp_connection(1) != nullptr; };
		ASSERT_TRUE(eventually(call_served, 20)) << "the host does not serve the call";
		ASSERT_NO_FATAL_FAILURE(prove(call));
		ASSERT_NO_FATAL_FAILURE(play_framed(call));
		ASSERT_TRUE(eventually([&] { return call.media_frames(0) > 0; })) << "no video on the call";

		/* It asks on (its answers fill what the host may hold for it)
		 * and reads no more, or at a trickle. */
		call.read_pace(c.pace);
		from = steady::now();
		ASSERT_GT(call.flood("/serverinfo", 3), 0);
		/* Over ICE-TCP the host may hold little for the call that reads
		 * slowly: its end's send buffer is small too. The window starts
		 * once that end is full (or the call is ended). */
		if (!c.reliable) {
			struct _GSocketConnection *served = tcp_connection(1);
			if (served) {
				int fd = g_socket_get_fd(g_socket_connection_get_socket(served));
				setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
				EXPECT_TRUE(eventually([&] {
					pollfd p = {fd, POLLOUT, 0};
					return tcp_connection(1) != served || poll(&p, 1, 0) == 0;
				}, 60)) << "the host's end of the call never filled";
				from = steady::now();
			}
		}
		const int window = 20;
		window_passes(from, window / 2);
		steady::time_point asked = steady::now();
		ASSERT_TRUE(local.control(idr_request));
		window_passes(from, window);
		double whole = video.rate(from, window);
		double last = video.rate(from + std::chrono::seconds(window - 8), 8);
		EXPECT_GE(whole, kept_share * alone)
			<< "video packets per second: " << alone << " alone, " << whole << " beside "
			<< c.call;
		EXPECT_GE(last, kept_share * alone)
			<< "video packets per second: " << alone << " alone, " << last
			<< " in the last 8 s beside " << c.call;
		EXPECT_TRUE(eventually([&] { return video.key_after(asked); }, 30))
			<< "the key frame the player asked for did not come";

		/* The call is ended, or (at a trickle) served at its pace. */
		int got = call.media_frames(0);
		if (c.pace == 0) {
			EXPECT_TRUE(eventually([&] { return !call_served(); }, 60))
				<< "the call that does not read is still served";

		} else {
			EXPECT_TRUE(eventually([&] { return !call_served() || call.media_frames(0) > got; }, 60))
				<< "the call at a trickle is neither served nor ended";
		}
		call.finish();
		caller.wait();
		local.finish();
	}();
}

/* A time-limited guest on a framed call (ICE-TCP, the framed TCP server's
 * instance over SIP), vouched for by the stand-in service, asks for /cancel
 * (whose launcher leaves the quit message unread: the answer is owed while
 * the launcher is waited for) and stops reading. Its visit ending, or its
 * pairing revoked (the service's word of no time left), ends the call at
 * the next check, before the answer it owes could be given; then the slot
 * takes the next call. */
TEST_F(SlowCalls, AGuestOwingAnAnswerIsEndedAtItsVisitsEndAndWhenRevoked)
{
	void (*end_time_limited_all)(void);
	bool (*update_by_token)(const char *, int64_t, uint32_t);
	void (*refresh_all)(void);
	ASSERT_TRUE(module_symbol("_Z28session_end_time_limited_allv", end_time_limited_all));
	ASSERT_TRUE(module_symbol("_Z27paired_host_update_by_tokenPKclj", update_by_token));
	ASSERT_TRUE(module_symbol("_Z19session_refresh_allv", refresh_all));
	const std::string guest = std::string("vouched@") + host_ip;
	const std::string joined = std::string("host1@") + host_ip + guest;
	char token[33];
	md5_hex(joined.data(), joined.size(), token);

	const struct {
		const char *how;
		std::function<void()> end;
	} cases[] = {
		{"its visit ends", [&] { end_time_limited_all(); }},
		{"its pairing is revoked",
		 [&] {
			 update_by_token(guest.c_str(), 0, 1);
			 refresh_all();
		 }},
	};
	for (const auto &c : cases) [&] {
		SCOPED_TRACE(c.how);
		ASSERT_TRUE(eventually(idle, 60)) << "the host still serves an earlier call or player";
		/* No code admits the guest: the service vouches for it. */
		obs_data_t *d = obs_data_create();
		obs_data_set_string(d, "match_code", "");
		host_update_output(d);
		obs_data_release(d);
		stub->plan(std::string("{\"default\": {\"reply\": {\"tokens\": [{\"token\": \"") + token +
			   "\", \"expire_in\": 600, \"membership\": 1}]}}}");
		deaf_launcher launcher;
		ASSERT_TRUE(launcher.start_ready("unread")) << launcher.said();

		int sv[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
		const int small = 4096;
		setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
		call_options o;
		o.user = "vouched";
		o.extra = {"--tcp-only", "--timeout", "120"};
		o.stream_fd = sv[1];
		auto caller = std::make_unique<caller_process>(ns->player, o);
		close(sv[1]);
		framed_player call;
		call.adopt(sv[0]);
		ASSERT_TRUE(caller->until("BRIDGED"));
		ASSERT_TRUE(eventually([] { return tcp_connection(1) != nullptr; }, 20))
			<< "the host does not serve the call";
		std::string info = call.command("/serverinfo?uniqueid=" + guest);
		ASSERT_NE(info.find("<PairStatus>1</PairStatus>"), std::string::npos) << info;

		log_capture log;
		ASSERT_TRUE(call.send(3, "/cancel?uniqueid=" + guest));
		call.read_pace(0);
		steady::time_point waited;
		ASSERT_TRUE(eventually([&] { return launcher.message_waited(&waited); }))
			<< "the cancel is not at work: " << launcher.said();
		c.end();
		EXPECT_TRUE(eventually([] { return tcp_connection(1) == nullptr; }, 20))
			<< "the guest's call is still served";
		EXPECT_TRUE(eventually([&] { return launcher.ended.load(); })) << "the launcher still runs";
		/* The check ended it, not the answer's going out: the end came
		 * before the cancel's work was done. */
		std::vector<std::string> lines = log.snapshot();
		size_t expired = lines.size(), launcher_end = lines.size();
		for (size_t i = 0; i < lines.size(); i++) {
			if (expired == lines.size() && lines[i].find("tcp client expired") != std::string::npos)
				expired = i;
			if (launcher_end == lines.size() &&
			    lines[i].find("cannot take the quit message") != std::string::npos)
				launcher_end = i;
		}
		EXPECT_LT(expired, lines.size()) << "no check ended the guest";
		EXPECT_LT(expired, launcher_end) << "the guest was ended only once its answer was due";
		call.finish();
		caller.reset();

		/* The slot takes the next call: the owner's device, admitted by
		 * the code. */
		set_match_code();
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
		call_options next_o;
		next_o.extra = {"--tcp-only", "--timeout", "120"};
		next_o.stream_fd = sv[1];
		caller_process next_caller(ns->player, next_o);
		close(sv[1]);
		framed_player next;
		next.adopt(sv[0]);
		ASSERT_TRUE(next_caller.until("BRIDGED"));
		EXPECT_TRUE(eventually([] { return tcp_connection(1) != nullptr; }, 20))
			<< "the next call is not served";
		EXPECT_NE(next.command("/serverinfo").find("status_code='200'"), std::string::npos);
		next.finish();
		call_result r = next_caller.wait();
		EXPECT_TRUE(r.has("ANSWER 200")) << r.out;
	}();
}

} // namespace
