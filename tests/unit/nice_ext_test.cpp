/* Our libnice changes, on agents joined over loopback: the "support-kcp"
 * property, taking a candidate's socket out of an agent, the package text in
 * the STUN SOFTWARE attribute, graceful TCP closes, the pseudo-TCP clock. sofia-sip is linked into
 * this program on purpose: both libraries have STUN code with the same
 * function names, and the agents must still connect. Built with
 * AddressSanitizer, libnice included. */
#include "nice_agents.h"
#include "socket_receive.h"

#include <sofia-sip/su_alloc.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" gboolean nice_agent_peek_tcp_clock(NiceAgent *agent, guint stream_id, guint component_id,
					      gint64 *ready_us, guint64 *wanted_ms);

namespace {

/* The port of a side's TCP-passive candidate, 0 when it has none. */
guint passive_port(const NiceSide &side)
{
	GSList *candidates = nice_agent_get_local_candidates(side.agent, side.stream, 1);
	guint port = 0;
	for (GSList *i = candidates; i; i = i->next) {
		NiceCandidate *c = (NiceCandidate *)i->data;
		if (c->transport == NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE)
			port = nice_address_get_port(&c->addr);
	}
	g_slist_free_full(candidates, (GDestroyNotify)nice_candidate_free);
	return port;
}

class NiceExtensions : public NiceAgents {
protected:
	/* Side `a`, with TCP candidates only, accepts a connection of the test
	 * on its TCP-passive port and then goes, closing it first. The test's
	 * end of the connection (its reads give up after 5 s), or -1; `port`
	 * gets the port. */
	int connection_the_agent_closed(guint *port)
	{
		make(a, FALSE, true);
		if (HasFatalFailure() || !run_until([&] { return a.gathered; }))
			return -1;
		*port = passive_port(a);
		int client = socket(AF_INET, SOCK_STREAM, 0);
		struct sockaddr_in address = {};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		address.sin_port = htons(*port);
		if (*port == 0 || connect(client, (struct sockaddr *)&address, sizeof(address)) != 0) {
			close(client);
			return -1;
		}
		/* The agent accepts on its next turns; then it goes. */
		for (int i = 0; i < 20; i++)
			g_main_context_iteration(context, FALSE);
		g_object_unref(a.agent);
		a.agent = nullptr;
		struct timeval timeout = {5, 0};
		setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
		return client;
	}
};

GSocketAddress *candidate_address(const NiceCandidate *candidate)
{
	struct sockaddr_storage native;
	nice_address_copy_to_sockaddr(&candidate->addr, (struct sockaddr *)&native);
	return g_socket_address_new_from_native(&native, sizeof(native));
}

} // namespace

TEST_F(NiceExtensions, SupportKcpProperty)
{
	GParamSpec *spec = g_object_class_find_property(
		G_OBJECT_CLASS(g_type_class_ref(NICE_TYPE_AGENT)), "support-kcp");
	ASSERT_NE(spec, nullptr);
	EXPECT_EQ(G_PARAM_SPEC_VALUE_TYPE(spec), G_TYPE_BOOLEAN);
	EXPECT_STREQ(g_param_spec_get_nick(spec), "Support KCP");
	EXPECT_STREQ(g_param_spec_get_blurb(spec), "Whether to enable the optional KCP support.");
	EXPECT_TRUE(G_PARAM_SPEC_BOOLEAN(spec)->default_value);
	EXPECT_EQ(spec->flags & (G_PARAM_READWRITE | G_PARAM_CONSTRUCT),
		G_PARAM_READWRITE | G_PARAM_CONSTRUCT);

	NiceAgent *agent = nice_agent_new_full(context, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_NONE);
	gboolean value = FALSE;
	g_object_get(agent, "support-kcp", &value, NULL);
	EXPECT_TRUE(value) << "a new agent supports KCP";
	for (gboolean wanted : {(gboolean)FALSE, (gboolean)TRUE, (gboolean)FALSE}) {
		g_object_set(agent, "support-kcp", wanted, NULL);
		g_object_get(agent, "support-kcp", &value, NULL);
		EXPECT_EQ(value, wanted);
	}
	g_object_unref(agent);

	agent = NICE_AGENT(g_object_new(NICE_TYPE_AGENT, "upnp", FALSE, "support-kcp", FALSE, NULL));
	g_object_get(agent, "support-kcp", &value, NULL);
	EXPECT_FALSE(value) << "set at construction";
	g_object_unref(agent);
}

TEST_F(NiceExtensions, AgentsConnectWithSofiaSipInTheSameProgram)
{
	/* sofia-sip's STUN names are in the process... */
	su_home_t *home = (su_home_t *)su_home_new(sizeof(su_home_t));
	ASSERT_NE(home, nullptr);
	su_home_unref(home);
	void *shared_name = dlsym(RTLD_DEFAULT, "stun_message_length");
	ASSERT_NE(shared_name, nullptr);
	Dl_info where;
	ASSERT_NE(dladdr(shared_name, &where), 0);
	EXPECT_NE(strstr(where.dli_fname, "libsofia-sip-ua"), nullptr)
		<< "libnice's copy would take the name over: " << where.dli_fname;

	/* ...and libnice's connectivity checks use their own. */
	connect_pair();
	const char hello[] = "from a", reply[] = "from b";
	EXPECT_EQ(nice_agent_send(a.agent, a.stream, 1, sizeof(hello) - 1, hello), (int)sizeof(hello) - 1);
	EXPECT_EQ(nice_agent_send(b.agent, b.stream, 1, sizeof(reply) - 1, reply), (int)sizeof(reply) - 1);
	EXPECT_TRUE(run_until([&] { return b.received == hello && a.received == reply; }));
}

TEST_F(NiceExtensions, TakingTheSelectedSocket)
{
	connect_pair();
	NiceCandidate *local = nullptr, *remote = nullptr;
	ASSERT_TRUE(nice_agent_get_selected_pair(a.agent, a.stream, 1, &local, &remote));

	/* Nothing to take: the agent stays as it was. */
	const struct {
		guint stream, component;
		NiceCandidate *candidate;
		const char *what;
	} nothing[] = {
		{a.stream, 1, nullptr, "no candidate"},
		{a.stream + 7, 1, local, "no such stream"},
		{a.stream, 2, local, "no such component"},
		{a.stream, 1, remote, "a remote candidate without a socket"},
	};
	for (const auto &c : nothing)
		EXPECT_EQ(nice_agent_take_candidate_socket(a.agent, c.stream, c.component, c.candidate), nullptr)
			<< c.what;
	EXPECT_TRUE(ready(a));
	NiceCandidate *still_local = nullptr, *still_remote = nullptr;
	ASSERT_TRUE(nice_agent_get_selected_pair(a.agent, a.stream, 1, &still_local, &still_remote));
	EXPECT_EQ(still_local, local);

	GSocketAddress *peer = candidate_address(remote);
	size_t reports = a.states.size();
	GSocket *taken = nice_agent_take_candidate_socket(a.agent, a.stream, 1, local);
	ASSERT_NE(taken, nullptr);
	/* FAILED was emitted before the call returned. */
	ASSERT_EQ(a.states.size(), reports + 1);
	EXPECT_EQ(a.states.back(), (guint)NICE_COMPONENT_STATE_FAILED);
	EXPECT_FALSE(nice_agent_get_selected_pair(a.agent, a.stream, 1, &still_local, &still_remote));
	GSList *candidates = nice_agent_get_local_candidates(a.agent, a.stream, 1);
	EXPECT_EQ(candidates, nullptr) << "the only local candidate went with its socket";
	g_slist_free_full(candidates, (GDestroyNotify)nice_candidate_free);

	/* The socket is ours: libnice neither reads from it nor closes it, even
	 * when the agent goes. */
	g_object_unref(a.agent);
	a.agent = nullptr;
	for (int i = 0; i < 20; i++)
		g_main_context_iteration(context, FALSE);
	EXPECT_FALSE(g_socket_is_closed(taken));
	EXPECT_NE(fcntl(g_socket_get_fd(taken), F_GETFD), -1);
	const char datagram[] = "over the taken socket";
	EXPECT_EQ(g_socket_send_to(taken, peer, datagram, sizeof(datagram) - 1, nullptr, nullptr),
		(gssize)sizeof(datagram) - 1);
	EXPECT_TRUE(run_until([&] { return b.received == datagram; }));

	/* And what the peer sends arrives on it (past any STUN keepalive). */
	const std::string back = "back";
	ASSERT_EQ(nice_agent_send(b.agent, b.stream, 1, back.size(), back.data()), (int)back.size());
	g_socket_set_timeout(taken, 5);
	std::string answer;
	for (int i = 0; i < 10 && answer != back; i++) {
		char buffer[1500];
		gssize got = g_socket_receive(taken, buffer, sizeof(buffer), nullptr, nullptr);
		if (got < 0)
			break;
		answer.assign(buffer, got);
	}
	EXPECT_EQ(answer, back);
	g_object_unref(peer);
	g_object_unref(taken);
}

TEST_F(NiceExtensions, TakingIceTcpSockets)
{
	guint criticals = 0;
	guint handler = g_log_set_handler("GLib", (GLogLevelFlags)(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
		[](const gchar *, GLogLevelFlags, const gchar *, gpointer data) { ++*(guint *)data; }, &criticals);
	connect_pair(true);

	/* The hand-over of each side's end, from its selected pair. The side
	 * that accepted the connection selected its passive candidate: its
	 * connection is the socket of the remote candidate it learnt from it,
	 * taken first, and its local candidate then gives the listening socket.
	 * The other side's local candidate gives its connection. Taking the
	 * socket that carries the pair reports the component FAILED before the
	 * call returns. */
	struct take {
		bool remote;
		bool connected;
	};
	const struct {
		NiceSide *side;
		NiceCandidateTransport transport;
		std::vector<take> takes;
	} sides[] = {
		{&a, NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE, {{true, true}, {false, false}}},
		{&b, NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE, {{false, true}}},
	};
	GSocket *connection[2] = {nullptr, nullptr};
	for (const auto &c : sides) {
		SCOPED_TRACE(c.side == &a ? "a" : "b");
		NiceCandidate *local = nullptr, *remote = nullptr;
		ASSERT_TRUE(nice_agent_get_selected_pair(c.side->agent, c.side->stream, 1, &local, &remote));
		EXPECT_EQ(local->transport, c.transport);
		for (const take &t : c.takes) {
			size_t reports = c.side->states.size();
			GSocket *taken = nice_agent_take_candidate_socket(c.side->agent, c.side->stream, 1,
									  t.remote ? remote : local);
			ASSERT_NE(taken, nullptr);
			EXPECT_EQ(g_socket_get_socket_type(taken), G_SOCKET_TYPE_STREAM);
			GSocketAddress *peer = g_socket_get_remote_address(taken, nullptr);
			EXPECT_EQ(peer != nullptr, t.connected);
			if (peer)
				g_object_unref(peer);
			if (t.connected) {
				ASSERT_GT(c.side->states.size(), reports);
				EXPECT_EQ(c.side->states.back(), (guint)NICE_COMPONENT_STATE_FAILED);
				connection[c.side == &a ? 0 : 1] = taken;
			} else {
				g_object_unref(taken);
			}
		}
	}
	/* The two connections are the two ends of one TCP connection: bytes go
	 * both ways without the agents (after whatever they had sent). */
	for (int from = 0; from < 2; from++) {
		GSocket *out = connection[from], *in = connection[1 - from];
		ASSERT_TRUE(out && in);
		const std::string text = from == 0 ? "from a's connection" : "from b's connection";
		ASSERT_EQ(g_socket_send(out, text.data(), text.size(), nullptr, nullptr), (gssize)text.size());
		std::string got;
		receive_until(in, got, [&] { return got.find(text) != std::string::npos; });
		EXPECT_NE(got.find(text), std::string::npos);
	}
	/* The agents go cleanly without the sockets taken from them (the
	 * listener and the connection it accepted among them). */
	for (NiceSide *side : {&a, &b}) {
		g_object_unref(side->agent);
		side->agent = nullptr;
	}
	for (int i = 0; i < 20; i++)
		g_main_context_iteration(context, FALSE);
	for (GSocket *s : connection)
		if (s)
			g_object_unref(s);
	EXPECT_EQ(criticals, 0u);
	g_log_remove_handler("GLib", handler);
}

TEST_F(NiceExtensions, PackageTextInStunSoftware)
{
	/* A plain UDP socket stands in for the TURN server and for the remote
	 * peer: it catches the agent's allocation request and its first
	 * connectivity check. */
	int peer = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in address = {};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(peer, (struct sockaddr *)&address, sizeof(address)), 0);
	socklen_t length = sizeof(address);
	ASSERT_EQ(getsockname(peer, (struct sockaddr *)&address, &length), 0);
	fcntl(peer, F_SETFL, O_NONBLOCK);
	auto next_software = [&]() -> std::string {
		unsigned char packet[1500];
		ssize_t got = -1;
		if (!run_until([&] { return (got = recv(peer, packet, sizeof(packet), 0)) > 0; }))
			return "(nothing)";
		/* STUN attributes: type, length, value padded to 4 bytes. */
		for (ssize_t at = 20; at + 4 <= got;) {
			unsigned type = packet[at] << 8 | packet[at + 1];
			unsigned size = packet[at + 2] << 8 | packet[at + 3];
			if (at + 4 + (ssize_t)size > got)
				break;
			if (type == 0x8022)
				return std::string((const char *)packet + at + 4, size);
			at += 4 + ((size + 3) & ~3u);
		}
		return "(none)";
	};

	a.agent = NICE_AGENT(g_object_new(NICE_TYPE_AGENT, "compatibility", NICE_COMPATIBILITY_RFC5245,
		"main-context", context, "upnp", FALSE, "ice-tcp", FALSE, NULL));
	NiceAddress loopback;
	nice_address_init(&loopback);
	ASSERT_TRUE(nice_address_set_from_string(&loopback, "127.0.0.1"));
	ASSERT_TRUE(nice_agent_add_local_address(a.agent, &loopback));
	a.stream = nice_agent_add_stream(a.agent, 1);
	ASSERT_TRUE(nice_agent_set_relay_info(a.agent, a.stream, 1, "127.0.0.1", ntohs(address.sin_port),
		"user", "secret", NICE_RELAY_TYPE_TURN_UDP));
	ASSERT_TRUE(nice_agent_gather_candidates(a.agent, a.stream));
	EXPECT_EQ(next_software(), "libnice 0.1.13.1(kestrov)") << "alone towards a TURN server";

	nice_agent_set_software(a.agent, "tolva-test");
	ASSERT_TRUE(nice_agent_set_remote_credentials(a.agent, a.stream, "ufrag", "a-long-enough-password"));
	NiceCandidate *candidate = nice_candidate_new(NICE_CANDIDATE_TYPE_HOST);
	candidate->stream_id = a.stream;
	candidate->component_id = 1;
	candidate->transport = NICE_CANDIDATE_TRANSPORT_UDP;
	candidate->priority = 1000;
	g_strlcpy(candidate->foundation, "1", sizeof(candidate->foundation));
	nice_address_set_from_sockaddr(&candidate->addr, (struct sockaddr *)&address);
	GSList *list = g_slist_append(nullptr, candidate);
	ASSERT_EQ(nice_agent_set_remote_candidates(a.agent, a.stream, 1, list), 1);
	g_slist_free_full(list, (GDestroyNotify)nice_candidate_free);
	std::string software;
	for (int i = 0; i < 10 && software != "tolva-test/libnice 0.1.13.1(kestrov)"; i++)
		software = next_software();
	EXPECT_EQ(software, "tolva-test/libnice 0.1.13.1(kestrov)") << "behind the application's text";
	close(peer);
}

TEST_F(NiceExtensions, ClosingAnAcceptedTcpConnectionIsGraceful)
{
	guint port = 0;
	int client = connection_the_agent_closed(&port);
	ASSERT_GE(client, 0);
	char byte;
	errno = 0;
	EXPECT_EQ(recv(client, &byte, 1, 0), 0) << "an orderly end, not a reset: " << strerror(errno);
	close(client);
}

/* The agent that closed an accepted ICE-TCP connection first keeps its end
 * in TIME-WAIT for a minute. A host's ICE ports are few (47900 to 47909 by
 * default), and every call's agent listens on one of them: the next agents
 * listen on that port all the same, or a few calls in a minute would leave
 * none, and gathering (which fails as a whole when its TCP-passive socket
 * finds no port) would leave every further call unanswered. */
TEST_F(NiceExtensions, AnIceTcpPortIsListenedOnAgainWhileItsLastConnectionWaitsOut)
{
	guint port = 0;
	int client = connection_the_agent_closed(&port);
	ASSERT_GE(client, 0);
	/* The agent's end closed first: once the test's end closes too, the
	 * agent's waits out in TIME-WAIT. */
	char byte;
	ASSERT_EQ(recv(client, &byte, 1, 0), 0);
	close(client);

	make(b, FALSE, true, false, port);
	ASSERT_FALSE(HasFatalFailure()) << "no agent could gather on port " << port;
	ASSERT_TRUE(run_until([&] { return b.gathered; }));
	EXPECT_EQ(passive_port(b), port);

	/* A port that an agent listens on is still its own: another agent on
	 * that port alone finds none (so agents spread over the range). */
	NiceAgent *third = NICE_AGENT(g_object_new(NICE_TYPE_AGENT, "compatibility",
		NICE_COMPATIBILITY_RFC5245, "main-context", context, "upnp", FALSE,
		"ice-tcp", TRUE, "ice-udp", FALSE, NULL));
	NiceAddress loopback;
	nice_address_init(&loopback);
	ASSERT_TRUE(nice_address_set_from_string(&loopback, "127.0.0.1"));
	ASSERT_TRUE(nice_agent_add_local_address(third, &loopback));
	guint stream = nice_agent_add_stream(third, 1);
	nice_agent_set_port_range(third, stream, 1, port, port);
	EXPECT_FALSE(nice_agent_gather_candidates(third, stream)) << "two agents listen on " << port;
	g_object_unref(third);
}

namespace {

/* A writer as GIO's asynchronous writes are: it tries when the stream's
 * source fires and, when the write would block, waits on a new source. */
struct PendingWriter {
	GPollableOutputStream *out = nullptr;
	GMainContext *context = nullptr;
	GSource *source = nullptr; /* the source it waits on, if any */
	int wakes = 0;
	bool wrote = false;
	GError *error = nullptr;

	void arm()
	{
		source = g_pollable_output_stream_create_source(out, nullptr);
		g_source_set_callback(source, (GSourceFunc)(void *)on_writable, this, nullptr);
		g_source_attach(source, context);
	}

	void disarm()
	{
		if (source) {
			g_source_destroy(source);
			g_source_unref(source);
			source = nullptr;
		}
	}

	static gboolean on_writable(GObject *, gpointer data)
	{
		PendingWriter *w = (PendingWriter *)data;
		g_source_unref(w->source);
		w->source = nullptr;
		w->wakes++;
		GError *error = nullptr;
		if (g_pollable_output_stream_write_nonblocking(w->out, "x", 1, nullptr, &error) == 1)
			w->wrote = true;
		else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK))
			w->arm();
		else
			w->error = g_error_copy(error);
		g_clear_error(&error);
		return G_SOURCE_REMOVE;
	}
};

} // namespace

TEST_F(NiceExtensions, WriterWaitsQuietlyOnAClosedIceTcpConnection)
{
	connect_pair(true, true);
	GIOStream *io = nice_agent_get_io_stream(a.agent, a.stream, 1);
	ASSERT_NE(io, nullptr);
	PendingWriter writer;
	writer.out = G_POLLABLE_OUTPUT_STREAM(g_io_stream_get_output_stream(io));
	writer.context = context;

	/* a congests its connection while b reads nothing (the context does not
	 * run), then b reads it all and a's waiting writer goes on. */
	std::string chunk(60000, 'c');
	size_t sent = 0;
	GError *error = nullptr;
	for (int i = 0; i < 10000; i++) {
		gssize n = g_pollable_output_stream_write_nonblocking(writer.out, chunk.data(), chunk.size(),
								     nullptr, &error);
		if (n < 0)
			break;
		sent += (size_t)n;
	}
	ASSERT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) << "the connection congests";
	g_clear_error(&error);
	writer.arm();
	EXPECT_TRUE(run_until([&] { return writer.wrote && b.received.size() == sent + 1; }, 30))
		<< "woken once the connection drained: " << b.received.size() << " of " << sent + 1;

	/* b goes: its connection ends with a FIN and a is left without a pair. */
	g_object_unref(b.agent);
	b.agent = nullptr;
	NiceCandidate *local = nullptr, *remote = nullptr;
	ASSERT_TRUE(run_until([&] { return !nice_agent_get_selected_pair(a.agent, a.stream, 1, &local, &remote); }));

	/* A write now waits without being woken again and again: over a fixed
	 * number of turns of the context, its source fires at most once. */
	writer.wakes = 0;
	writer.wrote = false;
	writer.arm();
	for (int i = 0; i < 500; i++)
		g_main_context_iteration(context, FALSE);
	EXPECT_LE(writer.wakes, 1) << "a writer without a connection is woken over and over";
	EXPECT_FALSE(writer.wrote);
	EXPECT_EQ(writer.error, nullptr);

	writer.disarm();
	g_io_stream_close(io, nullptr, nullptr);
	g_object_unref(io);
	g_object_unref(a.agent);
	a.agent = nullptr;
	for (int i = 0; i < 20; i++)
		g_main_context_iteration(context, FALSE);
	g_clear_error(&writer.error);
}

/* A reliable component's clock is due when its socket asked to be clocked,
 * after every tick too. (A timeout source that goes on is re-armed by GLib
 * at its first interval after each tick, over the time asked for: an idle
 * connection inside KCP, which asks for a tick every 10 ms, was then
 * clocked at whatever the first interval had been.) */
TEST_F(NiceExtensions, PseudoTcpClockIsDueWhenTheSocketAsks)
{
	connect_pair(false, true);
	ASSERT_FALSE(HasFatalFailure());
	/* Each side's stream takes bytes once its pseudo-TCP is connected. */
	bool sent[2] = {false, false};
	ASSERT_TRUE(run_until([&] {
		for (int i = 0; i < 2; i++) {
			NiceSide *side = i ? &b : &a;
			if (!sent[i])
				sent[i] = nice_agent_send(side->agent, side->stream, 1, 5, "hello") == 5;
		}
		return a.received.size() == 5 && b.received.size() == 5;
	}));
	int looked = 0, off = 0;
	std::string seen;
	run_until([&] {
		for (NiceSide *side : {&a, &b}) {
			gint64 ready = 0;
			guint64 wanted = 0;
			if (!nice_agent_peek_tcp_clock(side->agent, side->stream, 1, &ready, &wanted))
				continue;
			looked++;
			gint64 apart = ready / 1000 - (gint64)wanted;
			if (apart < -2 || apart > 2) {
				off++;
				if (seen.size() < 200)
					seen += std::to_string(apart) + " ";
			}
		}
		return looked >= 400;
	});
	EXPECT_GE(looked, 400);
	EXPECT_EQ(off, 0) << "due this many ms from when asked: " << seen;
}
