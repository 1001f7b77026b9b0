/* Calls from a player in a network namespace of its own to the host in
 * another, through a kamailio and a coturn of the test inside the host's
 * namespace. The host side (SIP client, media objects, tunnel slots and
 * ICE-stream servers) runs in this process, which moves into the host's
 * namespace first; the player is tools/ice-caller. */
#include "call_namespaces.h"
#include "kamailio_process.h"
#include "framed_player.h"
#include "keeps_talking.h"
#include "log_capture.h"
#include "socket_receive.h"
#include "test_text.h"
#include "test_wait.h"

#include "enet_server.h"
#include "http_session.h"
#include "md5.h"
#include "nice_server.h"
#include "paired_hosts.h"
#include "plugin_settings.h"
#include "service_stub.h"
#include "ssc/sofia_thread.h"
#include "ssc/ssc_sip.h"
#include "ssc/tunnel_socket.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ice_call;

namespaces *ns;
kamailio_process *kamailio;
child turn;
host_runner *host;
ServiceStub *stub;
std::string work_dir;

std::string token_for(const std::string &caller)
{
	std::string joined = std::string("host1@") + host_ip + caller + "@" + host_ip;
	char token[33];
	md5_hex(joined.data(), joined.size(), token);
	return token;
}

/* The host's own connections (SIP, the service, their TIME_WAIT after
 * them) take their local ports outside the ICE range, which the cases that
 * fill that range count on having to themselves. */
bool keep_connections_off_the_ice_range()
{
	uint16_t from = 0, to = 0;
	ice_port_range_get(&from, &to);
	std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
	range << (to + 1) << " " << 60999 << "\n";
	range.close();
	return to > 0 && to < 60000 && range.good();
}

class IceCall : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ns = new namespaces();
		ASSERT_TRUE(ns->create());
		ASSERT_TRUE(ns->enter_host());
		ASSERT_TRUE(keep_connections_off_the_ice_range());
		setenv("SU_DEBUG", "0", 1);
		setenv("ICE_CALLER_TRACE", "1", 1);
		char tmpl[] = "/tmp/tolva-calls-XXXXXX";
		ASSERT_TRUE(mkdtemp(tmpl));
		work_dir = tmpl;
		stub = new ServiceStub();
		ASSERT_TRUE(stub->start()) << stub->why();
		tunnel_init();
		nice_server_start();
		kamailio = new kamailio_process(sip_password, host_ip, "calls.cfg");
		ASSERT_TRUE(kamailio->start());
		ASSERT_TRUE(start_turn_server(turn, work_dir));
		host = new host_runner(sofia_runner_loop, [] {
			sofsip_ctx_t *ctx = ssc_current_context();
			if (ctx && ctx->sc_ssc)
				ssc_quit(ctx->sc_ssc);
		});
		for (int i = 0; i < 100 && !kamailio->has_aor("host1"); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		ASSERT_TRUE(kamailio->has_aor("host1")) << kamailio->ul_dump();
	}
	static void TearDownTestSuite()
	{
		delete host;
		turn.stop();
		delete kamailio;
		nice_server_stop();
		tunnel_socket_close_all();
		delete stub;
		if (ns)
			ns->destroy();
		delete ns;
		std::filesystem::remove_all(work_dir);
	}
	void SetUp() override
	{
		tunnel_socket_close_all();
		paired_hosts_reset();
		match_code_clear();
		stub->plan("{}");
	}

	call_result call(const call_options &o) { return caller_process(ns->player, o).wait(); }

	/* A case that fills the ICE range starts once the previous call's
	 * stream (and agent) has gone, with no slot held and player1 paired. */
	static void start_range_case()
	{
		ASSERT_TRUE(eventually([] { return !nice_server_is_connected(0); }, 30));
		tunnel_socket_close_all();
		paired_hosts_reset();
		pair("player1", -1, 0);
	}

	static void pair(const std::string &user, int64_t duration, int64_t age)
	{
		struct paired_host e = {};
		snprintf(e.uuid, sizeof(e.uuid), "%s@%s", user.c_str(), host_ip);
		strcpy(e.name, "test");
		e.add_time = paired_hosts_now() - age;
		e.duration = duration;
		ASSERT_TRUE(paired_host_add(&e, false));
	}

	/* Answers one datagram of the player on the slot's socket. */
	static std::string echo_on_slot(int slot, const char *reply)
	{
		if (tunnel_socket_wait(slot, 20) != 0)
			return "";
		GSocket *socket = tunnel_socket_get(slot);
		struct sockaddr_storage peer;
		tunnel_socket_get_peer_address(slot, &peer);
		std::string got;
		for (int i = 0; i < 50 && got.empty(); i++) {
			if (!g_socket_condition_timed_wait(socket, G_IO_IN, 200000, NULL, NULL))
				continue;
			char buf[256];
			gssize n = g_socket_receive(socket, buf, sizeof(buf), NULL, NULL);
			if (n > 0 && n != 12)
				got.assign(buf, n);
		}
		GSocketAddress *to = g_socket_address_new_from_native(&peer, sizeof(peer));
		g_socket_send_to(socket, to, reply, strlen(reply), NULL, NULL);
		g_object_unref(to);
		g_object_unref(socket);
		return got;
	}
};

/* A player writes all it has to say while the test reads none of it (as a
 * playing player's libnice does with its debug output on, while the test
 * runs other calls): it is not held up in its writes, and its lines are all
 * there afterwards. */
TEST(CallerProcess, APlayerIsNeverHeldUpByOutputTheTestHasNotRead)
{
	char dir[] = "/tmp/tolva-chatty-XXXXXX";
	ASSERT_TRUE(mkdtemp(dir));
	std::string done = std::string(dir) + "/done";
	/* Far more than a pipe holds (64 KiB), then a mark that it got through. */
	caller_process chatty("", {"/bin/sh", "-c",
				   "yes 'a player that says a lot while the test looks away' | "
				   "head -n 20000; : > \"$0\"; echo DONE",
				   done});
	EXPECT_TRUE(eventually([&] { return access(done.c_str(), F_OK) == 0; }))
		<< "the player waits for the test to read its output";
	EXPECT_TRUE(chatty.until("DONE"));
	call_result r = chatty.wait();
	EXPECT_EQ(r.exit_code, 0);
	EXPECT_GT(r.out.size(), 20000u * 50);
	std::filesystem::remove_all(dir);
}

TEST_F(IceCall, UdpCallProvesThePathAndHandsTheSocketToSlot1)
{
	pair("player1", -1, 0);
	call_options o;
	o.extra = {"--send", "hello host"};
	caller_process player(ns->player, o);
	std::string got = echo_on_slot(1, "hello player");
	call_result r = player.wait();
	EXPECT_EQ(got, "hello host");
	EXPECT_TRUE(r.has("ANSWER 200")) << r.out;
	EXPECT_TRUE(r.has("PROVEN")) << r.out;
	EXPECT_TRUE(r.has("RECV hello player")) << r.out;
	EXPECT_EQ(r.exit_code, 0) << r.out;
}

/* Somebody else's socket in a slot. */
void occupy_slot(int slot, const char *client)
{
	GSocket *socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM,
				       G_SOCKET_PROTOCOL_UDP, NULL);
	struct sockaddr_in peer = {};
	peer.sin_family = AF_INET;
	peer.sin_port = htons(9);
	inet_pton(AF_INET, player_ip, &peer.sin_addr);
	ASSERT_TRUE(tunnel_socket_set(slot, socket, (struct sockaddr *)&peer, true, client));
	g_object_unref(socket);
}

/* Another player's stream on the first player's ICE-stream server: one end
 * of a socket pair, which the server holds until the test closes the other. */
class held_stream {
public:
	bool hold()
	{
		int fds[2];
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
			return false;
		ours = fds[0];
		GSocket *socket = g_socket_new_from_fd(fds[1], NULL);
		if (!socket)
			return false;
		GSocketConnection *connection = g_socket_connection_factory_create_connection(socket);
		g_object_unref(socket);
		bool taken = nice_server_accept_stream(G_IO_STREAM(connection), 0) == 1;
		g_object_unref(connection);
		return taken;
	}
	~held_stream()
	{
		if (ours >= 0)
			close(ours);
		EXPECT_TRUE(eventually([] { return !nice_server_is_connected(0); }));
	}

private:
	int ours = -1;
};

enum paired_state { unknown, ended, running, permanent };
enum busy_by { nobody, slot1, slot4, stream0 };

struct decision_case {
	const char *name;
	paired_state paired;
	bool code;
	busy_by busy;
	bool service_adds; /* the stand-in service confirms the caller */
	int status;
};

std::string confirming_plan(const std::string &extra = "")
{
	return "{\"default\": {" + extra + "\"reply\": {\"tokens\": [{\"token\": \"" +
	       token_for("player1") + "\", \"expire_in\": 600, \"membership\": 1}]}}}";
}

TEST_F(IceCall, DecisionTable)
{
	const decision_case cases[] = {
		{"permanent", permanent, false, nobody, false, 200},
		{"running", running, false, nobody, false, 200},
		{"ended", ended, false, nobody, true, 401},
		{"unknown, the service adds", unknown, false, nobody, true, 200},
		{"unknown, the service does not", unknown, false, nobody, false, 401},
		{"unknown with a match code", unknown, true, nobody, false, 200},
		{"ended with a match code", ended, true, nobody, false, 200},
		{"permanent, busy", permanent, false, slot1, false, 486},
		{"permanent, slot 4 busy", permanent, false, slot4, false, 486},
		{"ended, busy: busy first", ended, false, slot1, false, 486},
		{"unknown, busy, not confirmed: authorisation first", unknown, false, slot1, false, 401},
		{"unknown, busy, confirmed", unknown, false, slot1, true, 486},
		{"match code, busy", unknown, true, slot1, false, 486},
		{"permanent, another player's stream", permanent, false, stream0, false, 486},
		{"unknown, confirmed, another player's stream", unknown, false, stream0, true, 486},
		{"match code, another player's stream", unknown, true, stream0, false, 486},
	};
	for (const decision_case &c : cases) {
		SCOPED_TRACE(c.name);
		tunnel_socket_close_all();
		paired_hosts_reset();
		match_code_clear();
		if (c.paired == permanent)
			pair("player1", -1, 0);
		else if (c.paired == running)
			pair("player1", 600, 10);
		else if (c.paired == ended)
			pair("player1", 600, 3600);
		if (c.code)
			match_code_set("4711");
		if (c.busy == slot1 || c.busy == slot4)
			occupy_slot(c.busy == slot1 ? 1 : 4, "other@10.77.0.1");
		held_stream stream;
		if (c.busy == stream0) {
			ASSERT_TRUE(stream.hold());
		}
		if (c.service_adds)
			stub->plan(confirming_plan());
		else
			stub->plan("{}");
		call_result r = call({});
		EXPECT_TRUE(r.has("ANSWER " + std::to_string(c.status))) << r.out;
		if (c.status == 200) {
			EXPECT_TRUE(r.has("PROVEN")) << r.out;
			// The host hands the socket over on its own thread.
			EXPECT_TRUE(eventually([] { return tunnel_socket_is_ready(1); }));
		}
		/* Only an unknown caller without a match code is checked with the
		 * service. */
		bool checked = c.paired == unknown && !c.code;
		EXPECT_EQ(stub->received_count() > 0, checked);
	}
}

/* The service's reply to a host check is held until the test releases it. */
void release_service(const std::string &name)
{
	std::ofstream(stub->root() / name);
}

/* A host check that ends while slot 1 or 4 holds a socket is decided a
 * second later (the player's old socket may be on its way out): the answer
 * comes at least a second after the service was let reply. */
TEST_F(IceCall, HostCheckWithSlot1Or4TakenIsDecidedASecondLater)
{
	const struct {
		const char *name;
		int slot;
		const char *owner;
		bool confirmed;
		int status;
		const char *answered; /* the log line of the answer */
	} cases[] = {
		{"slot 1, another player, confirmed", 1, "other@10.77.0.1", true, 486,
		 "Rejected for current stream is ready!"},
		{"slot 4, another player, not confirmed", 4, "other@10.77.0.1", false, 401,
		 "Rejected for UNAUTHORIZE 2!"},
		{"slot 1, the caller's own old socket, confirmed", 1, "player1@10.77.0.1", true, 200,
		 "ssc_answer g_signal_connect"},
	};
	int round = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		tunnel_socket_close_all();
		paired_hosts_reset();
		occupy_slot(c.slot, c.owner);
		std::string release = "release" + std::to_string(++round);
		std::string hold = "\"hold\": \"" + release + "\"";
		stub->plan(c.confirmed ? confirming_plan(hold + ", ") : "{\"default\": {" + hold + "}}");
		log_capture log;
		caller_process player(ns->player, call_options{});
		ASSERT_TRUE(eventually([] { return stub->received_count() > 0; }));
		EXPECT_FALSE(log.has(c.answered));
		auto released = std::chrono::steady_clock::now();
		release_service(release);
		EXPECT_TRUE(log.wait_for(c.answered)) << log.all();
		EXPECT_GE(std::chrono::steady_clock::now() - released, std::chrono::seconds(1));
		call_result r = player.wait();
		EXPECT_TRUE(r.has("ANSWER " + std::to_string(c.status))) << r.out;
	}
}

/* A call that ends while its host check runs: the check's late callback
 * finds it gone and answers nothing (no other call either). */
TEST_F(IceCall, HostCheckThatEndsAfterItsCallAnswersNothing)
{
	stub->plan(confirming_plan("\"hold\": \"release-cancelled\", "));
	log_capture log;
	call_options o;
	o.extra = {"--cancel-after", "300"};
	caller_process player(ns->player, o);
	call_result r = player.wait();
	EXPECT_TRUE(r.has("CANCEL")) << r.out;
	EXPECT_TRUE(r.has("ANSWER 487")) << r.out;
	EXPECT_TRUE(log.wait_for("is terminated")) << log.all();
	release_service("release-cancelled");
	EXPECT_TRUE(log.wait_for("deferred decision: call")) << log.all();
	EXPECT_FALSE(log.has("ssc_answer g_signal_connect"));
	EXPECT_FALSE(log.has("Rejected for"));
	EXPECT_GT(stub->received_count(), 0u);
}

/* Holds the SIP client's thread (the default main context) until released,
 * so that requests queue up for it. */
class held_sip_thread {
public:
	bool hold()
	{
		g_idle_add(wait_here, this);
		return eventually([this] { return holding.load(); });
	}
	void release()
	{
		if (!released.exchange(true))
			go.set_value();
	}
	~held_sip_thread() { release(); }

private:
	static gboolean wait_here(gpointer data)
	{
		held_sip_thread *self = static_cast<held_sip_thread *>(data);
		std::shared_future<void> until = self->go.get_future().share();
		self->holding = true;
		until.wait();
		return G_SOURCE_REMOVE;
	}
	std::promise<void> go;
	std::atomic<bool> holding{false}, released{false};
};

/* Two players' calls that the SIP client takes back to back (its thread
 * is held while both INVITEs arrive); their results, first and second. */
void back_to_back(const std::string &first_user, const std::string &second_user,
		  call_result &first_result, call_result &second_result)
{
	held_sip_thread sip_thread;
	ASSERT_TRUE(sip_thread.hold());
	call_options o;
	o.user = first_user;
	caller_process first(ns->player, o);
	ASSERT_TRUE(first.until("event nua_i_state 0 INVITE sent"));
	o.user = second_user;
	caller_process second(ns->player, o);
	ASSERT_TRUE(second.until("event nua_i_state 0 INVITE sent"));
	sip_thread.release();
	second_result = second.wait();
	first_result = first.wait();
}

/* Two calls handled back to back: the first accepted and waiting for its
 * media, the second refused meanwhile. Each is answered with its own
 * decision. */
TEST_F(IceCall, OverlappingCallsAreEachAnsweredWithTheirOwnDecision)
{
	pair("player1", -1, 0);
	pair("2p_second", -1, 0);
	occupy_slot(6, "other@10.77.0.1");
	call_result accepted, refused;
	back_to_back("player1", "2p_second", accepted, refused);
	if (HasFatalFailure())
		return;
	EXPECT_TRUE(refused.has("ANSWER 486")) << refused.out;
	EXPECT_TRUE(accepted.has("ANSWER 200")) << accepted.out;
	EXPECT_TRUE(accepted.has("PROVEN")) << accepted.out;
}

TEST_F(IceCall, ASecondCallOfTheSamePlayerClosesItsOwnStaleSocket)
{
	pair("player1", -1, 0);
	pair("player2", -1, 0);
	ASSERT_TRUE(call({}).has("PROVEN"));
	GSocket *first = tunnel_socket_get(1);
	ASSERT_NE(first, nullptr);
	call_result again = call({});
	EXPECT_TRUE(again.has("ANSWER 200")) << again.out;
	EXPECT_TRUE(again.has("PROVEN")) << again.out;
	/* Its first socket was shut down; the slot holds the new one. */
	EXPECT_TRUE(g_socket_is_closed(first));
	GSocket *second = tunnel_socket_get(1);
	EXPECT_NE(second, first);
	g_object_unref(first);
	if (second)
		g_object_unref(second);
	/* Another player meanwhile is busy-refused. */
	call_options other;
	other.user = "player2";
	EXPECT_TRUE(call(other).has("ANSWER 486"));
}

/* A caller that sends its INVITE straight to the host's contact, around the
 * SIP server (empty when the contact is not registered). */
std::vector<std::string> direct_caller(const std::string &user)
{
	std::string dump = kamailio->ul_dump();
	std::string prefix = std::string("sip:") + host_ip + ":";
	size_t at = dump.find(prefix);
	int port = at == std::string::npos ? 0 : atoi(dump.c_str() + at + prefix.size());
	if (port <= 0)
		return {};
	std::string direct = prefix + std::to_string(port) + ";transport=tcp";
	return {"/usr/sbin/ip", "netns", "exec", ns->player, TOLVA_ICE_CALLER, "--proxy", direct,
		"--aor", "sip:" + user + "@" + host_ip, "--to", host_aor, "--no-register",
		"--timeout", "15"};
}

TEST_F(IceCall, AnInviteThatDoesNotComeThroughTheServerIsForbidden)
{
	pair("player1", -1, 0);
	/* The host's own contact, straight from the player's namespace. */
	std::vector<std::string> args = direct_caller("player1");
	ASSERT_FALSE(args.empty()) << kamailio->ul_dump();
	caller_process player(ns->player, args);
	call_result r = player.wait();
	EXPECT_TRUE(r.has("ANSWER 403")) << r.out;
	EXPECT_FALSE(tunnel_socket_is_ready(1));
}

struct slot_case {
	const char *name;
	std::string user;
	std::vector<std::string> extra;
	int slot;
	int also; /* a second slot filled, or 0 */
};

TEST_F(IceCall, UnreliableCallsFillTheirSlots)
{
	const slot_case cases[] = {
		{"application stream", "player1", {}, 1, 0},
		{"video stream", "player1", {"--media", "video"}, 2, 0},
		{"audio stream", "player1", {"--media", "audio"}, 3, 0},
		{"second player", "2p_player", {}, 6, 0},
	};
	for (const slot_case &c : cases) {
		SCOPED_TRACE(c.name);
		tunnel_socket_close_all();
		paired_hosts_reset();
		pair(c.user, -1, 0);
		call_options o;
		o.user = c.user;
		o.extra = c.extra;
		call_result r = call(o);
		EXPECT_TRUE(r.has("PROVEN")) << r.out;
		EXPECT_TRUE(eventually([&] {
			return tunnel_socket_is_ready(c.slot) && (!c.also || tunnel_socket_is_ready(c.also));
		})) << "the host hands the sockets over";
		for (int slot = 1; slot <= 6; slot++)
			EXPECT_EQ(tunnel_socket_is_ready(slot), slot == c.slot || slot == c.also)
				<< "slot " << slot;
	}
}

/* What the agents sent on an ICE-TCP connection before its ends were taken:
 * STUN messages (the magic cookie) and proofs. */
bool ice_leftover(const std::string &frame)
{
	if (frame.size() == 12 && (uint8_t)frame[1] == 0x7F)
		return true;
	return frame.size() >= 20 && ((uint8_t)frame[0] & 0xC0) == 0 &&
	       frame.compare(4, 4, "\x21\x12\xA4\x42") == 0;
}

/* Answers one frame of the player (two length bytes, the payload) on the
 * slot's connection. */
std::string echo_frame_on_slot(int slot, const std::string &reply)
{
	if (tunnel_socket_wait(slot, 20) != 0)
		return "";
	GSocket *socket = tunnel_socket_get(slot);
	std::string stream, got;
	receive_until(socket, stream, [&] {
		while (got.empty() && stream.size() >= 2) {
			size_t len = ((uint8_t)stream[0] << 8) | (uint8_t)stream[1];
			if (stream.size() < len + 2)
				break;
			std::string frame = stream.substr(2, len);
			stream.erase(0, len + 2);
			if (!ice_leftover(frame))
				got = frame;
		}
		return !got.empty();
	});
	std::string out = {(char)(reply.size() >> 8), (char)reply.size()};
	out += reply;
	g_socket_send(socket, out.data(), out.size(), NULL, NULL);
	g_object_unref(socket);
	return got;
}

int socket_option(int slot, int option)
{
	GSocket *socket = tunnel_socket_get(slot);
	if (!socket)
		return -1;
	int value = -1;
	socklen_t len = sizeof(value);
	getsockopt(g_socket_get_fd(socket), SOL_SOCKET, option, &value, &len);
	g_object_unref(socket);
	return value;
}

/* ICE-TCP: slot 4 gets the connection that carries the pair, whichever end
 * opened it; the host's listening socket, when its end was passive, goes to
 * slot 5. Frames go both ways over slot 4. */
TEST_F(IceCall, IceTcpCallsHandTheirConnectionToSlot4)
{
	const struct {
		const char *name;
		const char *player_offers;
		bool listening_in_slot5;
	} cases[] = {
		{"the player connects, the host's end is passive", "active", true},
		{"the host connects, the host's end is active", "passive", false},
	};
	pair("player1", -1, 0);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		tunnel_socket_close_all();
		call_options o;
		o.extra = {"--tcp-only", "--offer-tcptype", c.player_offers, "--send", "hello host"};
		caller_process player(ns->player, o);
		std::string got = echo_frame_on_slot(4, "hello player");
		call_result r = player.wait();
		EXPECT_TRUE(r.has("ANSWER 200")) << r.out;
		EXPECT_TRUE(r.has("PROVEN")) << r.out;
		EXPECT_EQ(got, "hello host");
		EXPECT_TRUE(r.has("RECV hello player")) << r.out;
		EXPECT_EQ(r.exit_code, 0) << r.out;
		EXPECT_EQ(socket_option(4, SO_TYPE), SOCK_STREAM);
		EXPECT_EQ(socket_option(4, SO_ACCEPTCONN), 0);
		struct sockaddr_storage peer;
		ASSERT_TRUE(tunnel_socket_get_peer_address(4, &peer));
		char text[INET_ADDRSTRLEN] = "";
		inet_ntop(AF_INET, &((struct sockaddr_in *)&peer)->sin_addr, text, sizeof(text));
		EXPECT_STREQ(text, player_ip);
		EXPECT_EQ(tunnel_socket_is_ready(5), c.listening_in_slot5);
		if (c.listening_in_slot5) {
			EXPECT_EQ(socket_option(5, SO_ACCEPTCONN), 1);
		}
		EXPECT_FALSE(tunnel_socket_is_ready(1));
	}
}

TEST_F(IceCall, OfferWithoutCandidatesIsNotAcceptable)
{
	pair("player1", -1, 0);
	call_options o;
	o.extra = {"--no-candidates"};
	call_result r = call(o);
	EXPECT_TRUE(r.has("ANSWER 488")) << r.out;
}

/* A reliable call of `user` (KCP inside) is answered, proves its path and
 * hands its stream to the player's ICE-stream server instance. */
void expect_reliable_call_served(const std::string &user, uint32_t instance)
{
	call_options o;
	o.user = user;
	o.extra = {"--reliable", "--kcp"};
	caller_process player(ns->player, o);
	bool connected = eventually([&] { return nice_server_is_connected(instance); });
	call_result r = player.wait();
	EXPECT_TRUE(r.has("ANSWER 200")) << r.out;
	EXPECT_TRUE(r.has("PROVEN")) << r.out;
	EXPECT_TRUE(connected);
}

TEST_F(IceCall, ReliableCallHandsItsStreamToTheIceStreamServer)
{
	pair("2p_reliable", -1, 0);
	expect_reliable_call_served("2p_reliable", 1);
	EXPECT_FALSE(tunnel_socket_is_ready(6));
}

/* Counts GIO's criticals (a bad socket argument, say) while it lives. */
class gio_criticals {
public:
	gio_criticals()
	{
		id = g_log_set_handler("GLib-GIO", G_LOG_LEVEL_CRITICAL, handler, &count);
	}
	~gio_criticals() { g_log_remove_handler("GLib-GIO", id); }
	int seen() const { return count.load(); }

private:
	static void handler(const gchar *, GLogLevelFlags, const gchar *message, gpointer data)
	{
		fprintf(stderr, "GLib-GIO critical: %s\n", message);
		static_cast<std::atomic<int> *>(data)->fetch_add(1);
	}
	std::atomic<int> count{0};
	guint id;
};

/* Relayed calls, answered at once and after the service confirmed the
 * caller, with plain pseudo-TCP and with pseudo-TCP inside KCP (both ends
 * follow the caller's "kcp" tag); neither the TURN password nor an ICE
 * password reaches the log. */
TEST_F(IceCall, RelayedCallGoesThroughTheTurnServer)
{
	const struct {
		bool deferred;
		bool kcp;
	} cases[] = {{false, false}, {true, false}, {false, true}};
	for (const auto &c : cases) {
		const bool deferred = c.deferred;
		SCOPED_TRACE(std::string(deferred ? "after the host check" : "at once") +
			     (c.kcp ? ", kcp" : ""));
		/* The previous call's stream goes when that call has ended. */
		ASSERT_TRUE(eventually([] { return !nice_server_is_connected(0); }, 30));
		paired_hosts_reset();
		if (deferred)
			stub->plan(confirming_plan());
		else
			pair("player1", -1, 0);
		log_capture log;
		gio_criticals criticals;
		call_options o;
		o.extra = {"--relay", "--reliable", "--relay-line",
			   std::string(host_ip) + " 3478 turnu turnp"};
		if (c.kcp)
			o.extra.push_back("--kcp");
		caller_process player(ns->player, o);
		bool connected = eventually([] { return nice_server_is_connected(0); });
		call_result r = player.wait();
		EXPECT_TRUE(r.has("ANSWER 200")) << r.out << "host:\n"
						   << log.all() << "relay:\n"
						   << test_text::read_file(work_dir + "/turn.log");
		EXPECT_TRUE(r.has("PROVEN")) << r.out;
		EXPECT_TRUE(connected);
		EXPECT_TRUE(log.has("typ relay"));
		EXPECT_EQ(criticals.seen(), 0);
		EXPECT_FALSE(log.has("turnp"));
		for (const std::string &line : log.snapshot()) {
			size_t at = line.find("a=ice-pwd:");
			if (at != std::string::npos) {
				EXPECT_EQ(line.compare(at, 13, "a=ice-pwd:***"), 0) << line;
			}
		}
	}
	EXPECT_NE(test_text::read_file(work_dir + "/turn.log").find("ALLOCATE processed, success"),
		  std::string::npos);
}

/* The cases that fill the ICE range call plain and relayed. */
struct range_case {
	const char *name;
	bool relayed;
};
const range_case range_cases[] = {{"plain", false}, {"relayed", true}};

call_options range_call(bool relayed)
{
	call_options o;
	if (relayed)
		o.extra = {"--relay", "--reliable", "--relay-line",
			   std::string(host_ip) + " 3478 turnu turnp"};
	return o;
}

/* Every port of the host's ICE range held by live sockets of the test, a
 * TCP listener and a UDP socket each, on the host's address and (where the
 * host has IPv6) on every IPv6 address, until it is freed: the host's
 * agents have no port to bind. */
class held_ice_range {
public:
	held_ice_range()
	{
		uint16_t from = 0, to = 0;
		ice_port_range_get(&from, &to);
		bool ipv6 = has_ipv6();
		for (uint32_t port = from; from && port <= to; port++)
			for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
				hold(AF_INET, port, type);
				if (ipv6)
					hold(AF_INET6, port, type);
			}
		all_held = all_held && from > 0;
	}
	~held_ice_range() { free(); }
	bool holds_all() const { return all_held; }
	/* The first port not held, and why. */
	const std::string &missed() const { return first_missed; }
	void free()
	{
		for (int fd : held)
			close(fd);
		held.clear();
	}

private:
	static bool has_ipv6()
	{
		int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		if (fd >= 0)
			close(fd);
		return fd >= 0;
	}
	void hold(int family, uint16_t port, int type)
	{
		struct sockaddr_storage at = {};
		socklen_t length;
		if (family == AF_INET) {
			auto *in = (struct sockaddr_in *)&at;
			in->sin_family = AF_INET;
			in->sin_port = htons(port);
			inet_pton(AF_INET, host_ip, &in->sin_addr);
			length = sizeof(*in);
		} else {
			auto *in6 = (struct sockaddr_in6 *)&at;
			in6->sin6_family = AF_INET6;
			in6->sin6_port = htons(port);
			length = sizeof(*in6);
		}
		int fd = socket(family, type | SOCK_CLOEXEC, 0);
		int one = 1;
		if (fd >= 0 && family == AF_INET6)
			setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
		/* A listener is also made on a port in TIME_WAIT (an earlier
		 * call's): listening, it takes the port all the same. */
		if (fd >= 0 && type == SOCK_STREAM)
			setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
		if (fd >= 0 && bind(fd, (struct sockaddr *)&at, length) == 0 &&
		    (type != SOCK_STREAM || listen(fd, 1) == 0)) {
			held.push_back(fd);
			return;
		}
		if (all_held)
			first_missed = std::to_string(port) + (family == AF_INET6 ? "/v6" : "/v4") +
				       (type == SOCK_STREAM ? "/tcp: " : "/udp: ") + strerror(errno);
		all_held = false;
		if (fd >= 0)
			close(fd);
	}
	std::vector<int> held;
	bool all_held = true;
	std::string first_missed;
};

/* A call whose media cannot gather (every port of the ICE range is taken)
 * is answered with a failure at once, plain and relayed, and the host's log
 * says why; once the ports are free again the next call is answered and
 * proves its path. */
TEST_F(IceCall, ACallWhoseMediaCannotGatherIsRefusedAtOnce)
{
	for (const auto &c : range_cases) {
		SCOPED_TRACE(c.name);
		ASSERT_NO_FATAL_FAILURE(start_range_case());
		/* An agent of the previous call may still be giving its ports
		 * back; a new attempt starts with none of the last one's. */
		std::unique_ptr<held_ice_range> range;
		ASSERT_TRUE(eventually([&] {
			range.reset();
			range = std::make_unique<held_ice_range>();
			return range->holds_all();
		})) << range->missed();
		log_capture log;
		call_options o = range_call(c.relayed);
		/* Longer than any wait of the test: an unanswered call shows as a
		 * timeout of the caller, not as an answer. */
		o.extra.insert(o.extra.end(), {"--timeout", "60"});
		call_result r = call(o);
		EXPECT_TRUE(r.has("ANSWER 480")) << r.out << "host:\n" << log.all();
		EXPECT_FALSE(r.has("FAILED timeout")) << r.out;
		EXPECT_FALSE(r.has("PROVEN")) << r.out;
		EXPECT_TRUE(log.has("gathering could not start")) << log.all();
		EXPECT_EQ(log.count_not_at(LOG_INFO, "gathering could not start"), 0u);
		range->free();
		/* The host serves again once a port is free. */
		call_result served = call(range_call(c.relayed));
		EXPECT_TRUE(served.has("ANSWER 200")) << served.out << "host:\n" << log.all();
		EXPECT_TRUE(served.has("PROVEN")) << served.out;
	}
}

/* The state of the host's TCP connection or listener on a local port, as
 * /proc/net/tcp of the host's namespace has it ("06" TIME_WAIT, "0A"
 * LISTEN), or "" when there is none. */
std::string tcp_state_of(uint16_t port)
{
	std::ifstream table("/proc/net/tcp");
	std::string line;
	std::getline(table, line);
	while (std::getline(table, line)) {
		unsigned address, local, remote_address, remote, state;
		if (sscanf(line.c_str(), " %*d: %8X:%4X %8X:%4X %X", &address, &local,
			   &remote_address, &remote, &state) == 5 &&
		    local == port) {
			char text[3];
			snprintf(text, sizeof(text), "%02X", state);
			return text;
		}
	}
	return "";
}

/* Leaves a TCP port of the host's address as an ICE-TCP connection that the
 * host accepted there and closed first leaves it: in TIME_WAIT for a minute.
 * False when the port is taken (a listener of an agent still closing). */
bool leave_in_time_wait(uint16_t port)
{
	int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	int one = 1;
	setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	struct sockaddr_in at = {};
	at.sin_family = AF_INET;
	at.sin_port = htons(port);
	inet_pton(AF_INET, host_ip, &at.sin_addr);
	bool done = false;
	if (bind(listener, (struct sockaddr *)&at, sizeof(at)) == 0 && listen(listener, 1) == 0) {
		int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (connect(client, (struct sockaddr *)&at, sizeof(at)) == 0) {
			int accepted = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
			close(accepted); /* the host's end closes first */
			char byte;
			done = read(client, &byte, 1) == 0; /* its FIN has arrived */
		}
		close(client);
	}
	close(listener);
	return done;
}

/* Calls come one after another faster than TIME_WAIT ends: each ICE-TCP
 * connection the host accepted on a port of its small ICE range leaves that
 * port in TIME_WAIT. A port in TIME_WAIT is still one to listen on: the
 * next call gathers and is answered, plain and relayed. */
TEST_F(IceCall, CallsAreAnsweredWhileTheRangesTcpPortsAreInTimeWait)
{
	uint16_t from = 0, to = 0;
	ice_port_range_get(&from, &to);
	ASSERT_GT(from, 0);
	for (const auto &c : range_cases) {
		SCOPED_TRACE(c.name);
		ASSERT_NO_FATAL_FAILURE(start_range_case());
		for (uint16_t port = from; port <= to; port++) {
			if (leave_in_time_wait(port)) {
				EXPECT_TRUE(eventually([&] { return tcp_state_of(port) == "06"; }))
					<< port;
			}
		}
		log_capture log;
		call_result r = call(range_call(c.relayed));
		EXPECT_TRUE(r.has("ANSWER 200")) << r.out << log.all();
		EXPECT_TRUE(r.has("PROVEN")) << r.out;
		EXPECT_FALSE(log.has("gathering could not start")) << log.all();
	}
}

/* A call the host cannot answer yet is told in its log at info level, with
 * what it waits for: the service's check, held until the test lets it reply
 * (the call is answered after that), or a relay allocation from a TURN
 * server that answers every request with a new nonce. */
TEST_F(IceCall, AHeldCallIsToldWithWhatItWaitsFor)
{
	const struct {
		const char *name;
		bool held_check; /* else the stalling TURN server */
		const char *waits;
	} cases[] = {
		{"the service's check is held", true, "waiting for the service's check"},
		{"the TURN server never allocates", false, "waiting for a relay allocation"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_TRUE(eventually([] { return !nice_server_is_connected(0); }, 30));
		paired_hosts_reset();
		call_options o;
		child stalling;
		if (c.held_check) {
			stub->plan(confirming_plan("\"hold\": \"release-notice\", "));
		} else {
			pair("player1", -1, 0);
			ASSERT_TRUE(stalling.start({"/usr/bin/python3",
						    TOLVA_SOURCE_DIR "/tests/netns/stalling_turn.py",
						    host_ip, "3479"},
						   work_dir + "/stalling.log"));
			ASSERT_TRUE(eventually([] {
				return test_text::read_file(work_dir + "/stalling.log").find("ready") !=
				       std::string::npos;
			}));
			o.extra = {"--relay", "--reliable", "--timeout", "10", "--relay-line",
				   std::string(host_ip) + " 3479 turnu turnp"};
		}
		log_capture log;
		caller_process player(ns->player, o);
		if (c.held_check) {
			ASSERT_TRUE(eventually([] { return stub->received_count() > 0; }));
		}
		EXPECT_TRUE(log.wait_for(c.waits)) << log.all();
		EXPECT_TRUE(log.has("not answered after 5 s")) << log.all();
		EXPECT_EQ(log.count_not_at(LOG_INFO, c.waits), 0u);
		if (c.held_check) {
			release_service("release-notice");
			call_result r = player.wait();
			EXPECT_TRUE(r.has("ANSWER 200")) << r.out;
			EXPECT_TRUE(r.has("PROVEN")) << r.out;
		}
		player.wait();
		stalling.stop();
	}
}

/* After the proof the player is a stock-ENet client on its own end of the
 * path and the first remote player's ENet server takes the host's end from
 * slot 1: the player pairs with the match code over it. */
TEST_F(IceCall, PlayerPairsOverEnetOnTheHandedOverPath)
{
	/* Pairing saves the table. */
	ASSERT_TRUE(load_matched_host_from((work_dir + "/paired.ini").c_str()));
	match_code_set("4711");
	ASSERT_EQ(enet_server_instance_start(1), 0);
	call_options o;
	o.extra = {"--enet-peer", TOLVA_ENET_PEER};
	caller_process player(ns->player, o);
	ASSERT_TRUE(player.until("SOCKET"));
	EXPECT_EQ(player.ask("connect 0 3 5000"), "connected 0");
	const std::string id = "uniqueid=ice-player-0123456789";
	EXPECT_EQ(player.ask("send 0 0 /pair?" + id + "&devicename=" + test_text::hex("ice") +
			     "&salt=" + test_text::hex("4711")),
		  "sent 0");
	std::string paired = player.ask("recv 0 5000");
	EXPECT_NE(paired.find("<paired>1</paired>"), std::string::npos) << paired;
	EXPECT_EQ(player.ask("send 0 0 /serverinfo?" + id), "sent 0");
	std::string info = player.ask("recv 0 5000");
	EXPECT_NE(info.find("<PairStatus>1</PairStatus>"), std::string::npos) << info;
	call_result r = player.wait();
	EXPECT_TRUE(r.has("ANSWER 200")) << r.out;
	enet_server_instance_stop(1);
}

/* Another caller's call, each way it may go, while a call of the test is
 * playing or negotiating: it gets its own answer and ends without touching
 * the other call. */
enum attack_kind {
	cancelled,
	proxy_timeout,
	forbidden,
	busy,
	unauthorised,
	not_acceptable,
	second_player
};

struct attack_case {
	const char *name;
	attack_kind kind;
	int status; /* the stranger's answer */
};

const attack_case attacks[] = {
	{"an INVITE cancelled while its check runs", cancelled, 487},
	{"an INVITE the SIP server gives up on", proxy_timeout, 408},
	{"an INVITE around the SIP server", forbidden, 403},
	{"a known player's INVITE refused as busy", busy, 486},
	{"an INVITE the service does not vouch for", unauthorised, 401},
	{"an accepted offer without candidates", not_acceptable, 488},
	{"an accepted second player's call", second_player, 200},
};

/* Runs the stranger's call to its end; the service holds its checks until
 * `release`, when given. */
call_result run_attack(const attack_case &a, const std::string &release)
{
	call_options o;
	switch (a.kind) {
	case cancelled:
		o.user = "stranger";
		o.extra = {"--cancel-after", "5"};
		break;
	case proxy_timeout:
		o.user = "slowstranger";
		break;
	case forbidden:
		return caller_process(ns->player, direct_caller("stranger")).wait();
	case busy:
		o.user = "player2";
		break;
	case unauthorised:
		o.user = "stranger";
		if (!release.empty())
			release_service(release);
		break;
	case not_acceptable:
		o.user = "2p_second";
		o.extra = {"--no-candidates"};
		break;
	case second_player:
		o.user = "2p_second";
		break;
	}
	return caller_process(ns->player, o).wait();
}

/* A reliable player whose stream the test's framed player speaks on. */
class playing_player {
public:
	bool start(const std::vector<std::string> &path)
	{
		/* Its device is paired, as a playing player's is: the host ends
		 * an unproven client's session 30 s after it began, and a path's
		 * rounds may take longer than that on a loaded machine. */
		struct paired_host device = {};
		snprintf(device.uuid, sizeof(device.uuid), "%s", device_id);
		strcpy(device.name, "test");
		device.add_time = paired_hosts_now();
		device.duration = -1;
		if (!paired_host_add(&device, false))
			return false;
		int sv[2];
		if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
			return false;
		call_options o;
		o.extra = {"--reliable", "--timeout", "300"};
		o.extra.insert(o.extra.end(), path.begin(), path.end());
		o.stream_fd = sv[1];
		caller = std::make_unique<caller_process>(ns->player, o);
		close(sv[1]);
		framed.adopt(sv[0]);
		if (!caller->until("BRIDGED") ||
		    !eventually([] { return nice_server_is_connected(0); }))
			return false;
		start_talking();
		return true;
	}
	/* A request and its reply over the stream, after the replies to what
	 * the player said meanwhile. */
	bool flows()
	{
		talking.reset();
		for (int n = said.exchange(0); n > 0; n--)
			if (framed.reply().find(paired) == std::string::npos)
				return false;
		std::string reply = framed.command(request);
		start_talking();
		return reply.find(paired) != std::string::npos;
	}
	call_result finish()
	{
		talking.reset();
		framed.finish();
		return caller->wait();
	}

private:
	std::unique_ptr<caller_process> caller;
	framed_player framed;
	static constexpr const char *device_id = "ice-call-player-0123456789";
	const std::string request = std::string("/serverinfo?uniqueid=") + device_id;
	const std::string paired = "<PairStatus>1</PairStatus>";
	/* The player asks again every 2 s while the test does other things: the
	 * host ends a stream that is silent for 11 s. It goes before the stream
	 * it talks on. */
	std::unique_ptr<keeps_talking> talking;
	std::atomic<int> said{0};

	void start_talking()
	{
		talking = std::make_unique<keeps_talking>([this](int) {
			if (framed.send(3, request))
				said++;
		});
	}
};

TEST_F(IceCall, AnotherCallLeavesAPlayingReliablePlayerAlone)
{
	const struct {
		const char *path;
		std::vector<std::string> extra;
	} paths[] = {
		{"pseudo-TCP", {"--udp-only"}},
		{"pseudo-TCP inside KCP", {"--udp-only", "--kcp"}},
		{"ICE-TCP", {"--tcp-only"}},
	};
	int round = 0;
	for (const auto &p : paths) {
		SCOPED_TRACE(p.path);
		ASSERT_TRUE(eventually([] { return !nice_server_is_connected(0); }, 30));
		tunnel_socket_close_all();
		paired_hosts_reset();
		pair("player1", -1, 0);
		pair("player2", -1, 0);
		pair("2p_second", -1, 0);
		playing_player player;
		ASSERT_TRUE(player.start(p.extra));
		ASSERT_TRUE(player.flows());
		for (const attack_case &a : attacks) {
			SCOPED_TRACE(a.name);
			std::string release = "release-playing" + std::to_string(++round);
			stub->plan("{\"default\": {\"hold\": \"" + release + "\"}}");
			log_capture log;
			call_result r = run_attack(a, release);
			EXPECT_TRUE(r.has("ANSWER " + std::to_string(a.status))) << r.out;
			release_service(release);
			/* The stranger's call has ended at the host too. */
			if (a.kind == cancelled || a.kind == proxy_timeout) {
				EXPECT_TRUE(log.wait_for("is terminated")) << log.all();
			}
			EXPECT_TRUE(nice_server_is_connected(0)) << log.all();
			EXPECT_TRUE(player.flows());
		}
		call_result r = player.finish();
		EXPECT_TRUE(r.has("ANSWER 200")) << r.out;
		EXPECT_EQ(r.exit_code, 0) << r.out;
	}
}

TEST_F(IceCall, AnotherCallLeavesACallThatWaitsForItsCheckAlone)
{
	int round = 0;
	for (const attack_case &a : attacks) {
		SCOPED_TRACE(a.name);
		tunnel_socket_close_all();
		paired_hosts_reset();
		pair("2p_second", -1, 0);
		/* player1 is vouched for by the service once it replies; player2
		 * holds the first player's slot for the busy case. */
		if (a.kind == busy) {
			pair("player2", -1, 0);
			occupy_slot(4, "player1@10.77.0.1");
		}
		/* The first check (player1's) is held and then vouches for it;
		 * the stranger's is held too, or refused at once. */
		std::string release = "release-waiting" + std::to_string(++round);
		std::string held = "{\"hold\": \"" + release + "\"";
		std::string first = held + ", \"reply\": {\"tokens\": [{\"token\": \"" +
				    token_for("player1") +
				    "\", \"expire_in\": 600, \"membership\": 1}]}}";
		stub->plan("{\"answers\": [" + first + "], \"default\": " +
			   (a.kind == unauthorised ? "{}" : held + "}") + "}");
		/* It waits through the stranger's whole call, which on a loaded
		 * machine can take longer than a caller's usual 25 s. */
		call_options patient;
		patient.extra = {"--timeout", "120"};
		caller_process waiting(ns->player, patient);
		ASSERT_TRUE(eventually([] { return stub->received_count() > 0; }));
		call_result r = run_attack(a, "");
		EXPECT_TRUE(r.has("ANSWER " + std::to_string(a.status))) << r.out;
		release_service(release);
		call_result w = waiting.wait();
		EXPECT_TRUE(w.has("ANSWER 200")) << w.out;
		EXPECT_TRUE(w.has("PROVEN")) << w.out;
		EXPECT_TRUE(eventually([] { return tunnel_socket_is_ready(1); }));
		/* Only the strangers that are not known ask the service: no call
		 * had its check started again by the other. */
		bool checked = a.kind == cancelled || a.kind == proxy_timeout || a.kind == unauthorised;
		EXPECT_EQ(stub->received_count(), checked ? 2u : 1u);
	}
}

/* Two first players' calls accepted back to back while their media gather:
 * each is answered, and exactly one takes the first player's slot. */
TEST_F(IceCall, TwoOverlappingFirstPlayerCallsAreEachAnswered)
{
	pair("player1", -1, 0);
	pair("player2", -1, 0);
	call_result a, b;
	back_to_back("player1", "player2", a, b);
	if (HasFatalFailure())
		return;
	EXPECT_TRUE(a.has("ANSWER 200")) << a.out;
	EXPECT_TRUE(b.has("ANSWER 200")) << b.out;
	EXPECT_TRUE(a.has("PROVEN") || b.has("PROVEN")) << a.out << b.out;
	ASSERT_TRUE(eventually([] { return tunnel_socket_is_ready(1); }));
	/* The slot holds one of them (the other's hand-over was refused). */
	EXPECT_TRUE(tunnel_socket_close_if_owner(1, "player1@10.77.0.1") == 0 ||
		    tunnel_socket_close_if_owner(1, "player2@10.77.0.1") == 0);
}

/* With a match code every caller is accepted: strangers' INVITEs cancelled
 * at once, one after another, while a player's call gathers, leave that
 * call to be answered and proven (strangers after it are busy). */
TEST_F(IceCall, CancelledStrangersWithAMatchCodeLeaveTheNegotiatingCallAlone)
{
	match_code_set("4711");
	caller_process player(ns->player, call_options{});
	std::vector<call_result> strangers;
	for (int i = 0; i < 4; i++) {
		call_options o;
		o.user = "stranger" + std::to_string(i);
		o.extra = {"--cancel-after", "5"};
		strangers.push_back(caller_process(ns->player, o).wait());
	}
	call_result r = player.wait();
	EXPECT_TRUE(r.has("ANSWER 200")) << r.out;
	EXPECT_TRUE(r.has("PROVEN")) << r.out;
	for (const call_result &s : strangers)
		EXPECT_TRUE(s.has("ANSWER 487") || s.has("ANSWER 200") || s.has("ANSWER 486"))
			<< s.out;
}

/* Calls that end around the end of the host's gathering, when the host
 * applies the offer's candidates (for reliable and relayed calls on the
 * ICE-stream server's thread, while the CANCEL ends the call on the SIP
 * thread): each caller cancels its INVITE a little later than the one before
 * (one answered across its CANCEL hangs up, one answered before it proves
 * the path and hangs up). Every call ends, cancelled or answered; the host
 * stays up and answers a player who calls afterwards. */
TEST_F(IceCall, CancelledCallsAroundTheEndOfGatheringLeaveTheHostServing)
{
	/* The host's gathering ends about half a second after it has the
	 * INVITE (it gives UPnP that long), a relayed call's once its relay has
	 * answered (no UPnP for relayed candidates): the cancels are spread
	 * across that. */
	const struct {
		const char *name;
		std::vector<std::string> extra;
		std::vector<int> cancel_ms;
	} offers[] = {
		{"plain", {}, {300, 450, 480, 495, 510, 525, 560, 700}},
		{"reliable", {"--reliable", "--kcp"}, {300, 450, 480, 495, 510, 525, 560, 700}},
		{"relayed",
		 {"--relay", "--reliable", "--relay-line", std::string(host_ip) + " 3478 turnu turnp"},
		 {5, 20, 35, 45, 55, 70, 100, 150}},
	};
	pair("player1", -1, 0);
	int cancelled = 0, answered = 0;
	for (const auto &offer : offers) {
		for (int ms : offer.cancel_ms) {
			SCOPED_TRACE(std::string(offer.name) + ", CANCEL after " + std::to_string(ms) +
				     " ms");
			/* An answered reliable call's stream goes when it has ended. */
			ASSERT_TRUE(eventually([] { return !nice_server_is_connected(0); }, 30));
			log_capture log;
			call_options o;
			o.extra = offer.extra;
			o.extra.insert(o.extra.end(), {"--cancel-after", std::to_string(ms)});
			call_result r = call(o);
			const bool was_cancelled = r.has("ANSWER 487");
			EXPECT_TRUE(was_cancelled || r.has("ANSWER 200")) << r.out;
			(was_cancelled ? cancelled : answered)++;
			printf("[ sweep ] %s, CANCEL after %d ms: %s\n", offer.name, ms,
			       was_cancelled ? "cancelled" : "answered first");
			if (was_cancelled) {
				/* The host ended the call and let its media go. */
				EXPECT_TRUE(log.wait_for("is terminated")) << log.all();
				EXPECT_TRUE(log.wait_for("End of session summary")) << log.all();
			}
		}
	}
	printf("[ sweep ] %d calls cancelled, %d answered first\n", cancelled, answered);
	ASSERT_TRUE(eventually([] { return !nice_server_is_connected(0); }, 30));
	expect_reliable_call_served("player1", 0);
}

} // namespace
