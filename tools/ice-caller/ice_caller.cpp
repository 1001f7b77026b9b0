/* A test player that calls the host through a SIP server: it registers,
 * gathers ICE candidates with the patched libnice, places the INVITE with
 * the Supported tags and "a=relay" lines it is told, and after the answer
 * proves the path (a test packet, or a test frame on the reliable stream).
 * Then, on an unreliable path, it takes its socket out of the agent and
 * sends the datagrams it is given, printing what comes back; on a reliable
 * path it writes frames and prints the frames it reads.
 *
 * On an ICE-TCP path the datagrams go as frames of a two-byte length and
 * the payload (the framing libnice uses there); STUN messages and late
 * proofs among the frames that come back are skipped. With --offer-tcptype
 * TYPE the offer holds only the TCP candidates of that type ("active" or
 * "passive"), so that the host's end of the pair is of the other type.
 *
 * With --enet-peer PATH, the player becomes that stock-ENet client on the
 * proven UDP path: the socket goes to it as descriptor 3, and its commands
 * and answers use this program's standard input and output. --dump FILE
 * goes to it as its own --dump: the video it receives is written to FILE as
 * an H.264 stream.
 *
 * With --stream-fd N, the proven reliable stream, or the connection of an
 * unreliable ICE-TCP path, is joined to the stream socket N: the bytes of
 * each go to the other unchanged (the frames of the player on the far end of
 * N), until either end closes (or --timeout passes); then it hangs up.
 *
 * With --forward-to PORT, on a proven UDP path the player sends the host a
 * datagram every half second (the host learns its port from it, as from a
 * player's punch) and passes every datagram that comes back to that port of
 * its own loopback (a media stream's receiver), until its standard input
 * ends.
 *
 * Lines on standard output: "REGISTERED", "ANSWER <status>", "PROVEN",
 * "SOCKET <fd>", "BRIDGED", "FORWARDING", "RECV <text>", "CANCEL", "FAILED <reason>". */
#define NUA_MAGIC_T struct caller
#define NUA_HMAGIC_T void

#include <agent.h>
#include <gio/gio.h>
#include <glib.h>
#include <sofia-sip/nua.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_status.h>
#include <sofia-sip/soa_tag.h>
#include <sofia-sip/su_glib.h>
#include <sofia-sip/su_tag_io.h>
#include <sofia-sip/su_uniqueid.h>

#include <glib-unix.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <sys/socket.h>

struct caller {
	GMainLoop *loop;
	su_root_t *root;
	nua_t *nua;
	nua_handle_t *reg;
	nua_handle_t *call;
	NiceAgent *agent;
	guint stream;
	char *user;
	char *password;
	char *to;
	char *media;
	char *supported;
	char **relays;
	gboolean reliable;
	gboolean kcp;
	gboolean no_candidates;
	gboolean tcp_only;
	char *offer_tcptype;
	int cancel_after;
	gboolean cancelled;
	int forward_port;
	GSocketAddress *host_address;
	GSocketAddress *forward_address;
	/* The path's socket is bound to the player's address: loopback is
	 * reached from a socket of its own. */
	GSocket *forward_socket;
	guint8 stream_in[4096];
	gsize stream_len;
	gboolean udp_only;
	gboolean proven;
	gboolean answered;
	gboolean frame_written;
	int auth_tries;
	int received;
	char **sends;
	char *enet_peer;
	char *dump;
	guint8 frame[128];
	int exit_code;
	/* The bridge of --stream-fd: the socket and one buffer each way. */
	int bridge_fd;
	GIOStream *io;
	guint8 to_stream[65536];
	guint8 from_stream[65536];
};

static const guint8 test_packet[12] = {0x80, 0x7F};
static const guint8 test_frame[128] = {0x80, 0x7F};

static void say(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	vprintf(format, args);
	va_end(args);
	printf("\n");
	fflush(stdout);
}

static void finish(struct caller *c, int code, const char *reason)
{
	if (reason)
		say("FAILED %s", reason);
	c->exit_code = code;
	g_main_loop_quit(c->loop);
}

/* Something the host's agent sent before the socket was taken: a STUN
 * message (first two bits 0, the magic cookie) or a late proof. */
static gboolean is_leftover(const guint8 *data, gsize n)
{
	if (n == 12 && data[1] == 0x7F)
		return TRUE;
	return n >= 20 && (data[0] & 0xC0) == 0 && data[4] == 0x21 && data[5] == 0x12 &&
	       data[6] == 0xA4 && data[7] == 0x42;
}

static void received(struct caller *c, const char *data, gsize n)
{
	if (is_leftover((const guint8 *)data, n))
		return;
	say("RECV %.*s", (int)n, data);
	if (++c->received >= (int)g_strv_length(c->sends))
		finish(c, 0, NULL);
}

/* After the proof: the datagrams of --send over the taken socket. */
static gboolean on_datagram(GSocket *socket, GIOCondition cond, gpointer data)
{
	(void)cond;
	struct caller *c = (struct caller *)data;
	char buf[2048];
	gssize n = g_socket_receive(socket, buf, sizeof(buf), NULL, NULL);
	if (n > 0)
		received(c, buf, (gsize)n);
	return G_SOURCE_CONTINUE;
}

/* --forward-to: the host's datagrams to the loopback port. */
static gboolean on_forwarded(GSocket *socket, GIOCondition cond, gpointer data)
{
	(void)cond;
	struct caller *c = (struct caller *)data;
	char buf[2048];
	gssize n = g_socket_receive(socket, buf, sizeof(buf), NULL, NULL);
	if (n > 0 && !is_leftover((const guint8 *)buf, (gsize)n))
		g_socket_send_to(c->forward_socket, c->forward_address, buf, (gsize)n, NULL, NULL);
	return G_SOURCE_CONTINUE;
}

static gboolean input_ended(gint fd, GIOCondition cond, gpointer data)
{
	(void)cond;
	char buf[256];
	if (read(fd, buf, sizeof(buf)) > 0)
		return G_SOURCE_CONTINUE;
	finish((struct caller *)data, 0, NULL);
	return G_SOURCE_REMOVE;
}

static gboolean punch_host(gpointer data)
{
	GSocket *socket = (GSocket *)data;
	struct caller *c = (struct caller *)g_object_get_data(G_OBJECT(socket), "caller");
	g_socket_send_to(socket, c->host_address, "x", 1, NULL, NULL);
	return G_SOURCE_CONTINUE;
}

/* The same on an ICE-TCP socket: frames of a two-byte length. */
static gboolean on_stream(GSocket *socket, GIOCondition cond, gpointer data)
{
	(void)cond;
	struct caller *c = (struct caller *)data;
	gssize n = g_socket_receive(socket, (gchar *)c->stream_in + c->stream_len,
				    sizeof(c->stream_in) - c->stream_len, NULL, NULL);
	if (n <= 0) {
		finish(c, 1, "connection closed");
		return G_SOURCE_REMOVE;
	}
	c->stream_len += (gsize)n;
	for (;;) {
		if (c->stream_len < 2)
			break;
		gsize len = ((gsize)c->stream_in[0] << 8) | c->stream_in[1];
		if (len + 2 > sizeof(c->stream_in)) {
			finish(c, 1, "frame too long");
			return G_SOURCE_REMOVE;
		}
		if (c->stream_len < len + 2)
			break;
		received(c, (const char *)c->stream_in + 2, len);
		c->stream_len -= len + 2;
		memmove(c->stream_in, c->stream_in + len + 2, c->stream_len);
	}
	return G_SOURCE_CONTINUE;
}

static void start_bridge(struct caller *c);

static void use_socket(struct caller *c)
{
	NiceCandidate *local = NULL, *remote = NULL;
	if (!nice_agent_get_selected_pair(c->agent, c->stream, 1, &local, &remote))
		return finish(c, 1, "no selected pair");
	NiceCandidate *r = nice_candidate_copy(remote);
	/* A passive end's connection is the one it accepted, which the agent
	 * keeps with the remote candidate it learnt from it. */
	GSocket *socket = nice_agent_take_candidate_socket(
		c->agent, c->stream, 1,
		local->transport == NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE ? remote : local);
	if (!socket) {
		nice_candidate_free(r);
		return finish(c, 1, "no socket");
	}
	say("SOCKET %d %s", g_socket_get_fd(socket),
	    r->transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp");
	struct sockaddr_storage peer;
	nice_address_copy_to_sockaddr(&r->addr, (struct sockaddr *)&peer);
	if (c->enet_peer) {
		char host[INET6_ADDRSTRLEN] = "";
		nice_address_to_string(&r->addr, host);
		char port[16];
		snprintf(port, sizeof(port), "%u", nice_address_get_port(&r->addr));
		nice_candidate_free(r);
		int fd = g_socket_get_fd(socket);
		if (dup2(fd, 3) < 0)
			return finish(c, 1, "dup2");
		fflush(stdout);
		/* The tool, its three options, then --dump FILE when given (the rest is NULL). */
		const char *argv[10] = {c->enet_peer, "--fd", "3", "--host", host, "--port", port};
		if (c->dump) {
			argv[7] = "--dump";
			argv[8] = c->dump;
		}
		execv(c->enet_peer, (char **)argv);
		return finish(c, 1, "exec");
	}
	gboolean tcp = r->transport != NICE_CANDIDATE_TRANSPORT_UDP;
	nice_candidate_free(r);
	if (tcp && c->bridge_fd >= 0) {
		c->io = G_IO_STREAM(g_socket_connection_factory_create_connection(socket));
		return start_bridge(c);
	}
	GSocketAddress *to = g_socket_address_new_from_native(&peer, sizeof(peer));
	if (!tcp && c->forward_port > 0) {
		GInetAddress *loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
		c->forward_address = g_inet_socket_address_new(loopback, (guint16)c->forward_port);
		g_object_unref(loopback);
		c->forward_socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM,
						 G_SOCKET_PROTOCOL_UDP, NULL);
		if (!c->forward_socket)
			return finish(c, 1, "forward socket");
		c->host_address = to;
		g_object_set_data(G_OBJECT(socket), "caller", c);
		GSource *source = g_socket_create_source(socket, G_IO_IN, NULL);
		g_source_set_callback(source, G_SOURCE_FUNC(on_forwarded), c, NULL);
		g_source_attach(source, NULL);
		g_source_unref(source);
		punch_host(socket);
		g_timeout_add(500, punch_host, socket);
		g_unix_fd_add(0, (GIOCondition)(G_IO_IN | G_IO_HUP), input_ended, c);
		say("FORWARDING");
		return;
	}
	GSource *source = g_socket_create_source(socket, G_IO_IN, NULL);
	g_source_set_callback(source, tcp ? G_SOURCE_FUNC(on_stream) : G_SOURCE_FUNC(on_datagram),
			      c, NULL);
	g_source_attach(source, NULL);
	g_source_unref(source);
	for (char **s = c->sends; s && *s; s++) {
		size_t len = strlen(*s);
		if (tcp) {
			guint8 head[2] = {(guint8)(len >> 8), (guint8)len};
			g_socket_send(socket, (const gchar *)head, 2, NULL, NULL);
			g_socket_send(socket, *s, len, NULL, NULL);
		} else {
			g_socket_send_to(socket, to, *s, len, NULL, NULL);
		}
	}
	g_object_unref(to);
	if (!c->sends || !*c->sends)
		finish(c, 0, NULL);
}

static void on_recv(NiceAgent *agent, guint stream, guint component, guint len, gchar *buf,
		    gpointer data)
{
	(void)agent;
	(void)stream;
	(void)component;
	struct caller *c = (struct caller *)data;
	if (len == 12 && (guint8)buf[1] == 0x7F && !c->proven) {
		c->proven = TRUE;
		say("PROVEN");
		use_socket(c);
	}
}

static gboolean resend_test_packet(gpointer data)
{
	struct caller *c = (struct caller *)data;
	if (c->proven || !c->agent)
		return G_SOURCE_REMOVE;
	nice_agent_send(c->agent, c->stream, 1, sizeof(test_packet), (const gchar *)test_packet);
	return G_SOURCE_CONTINUE;
}

static gboolean done_later(gpointer data)
{
	finish((struct caller *)data, 0, NULL);
	return G_SOURCE_REMOVE;
}

/* The bridge: what the socket brings goes onto the stream (the socket is
 * read again once that is written); what the stream brings goes to the
 * socket. */
static gboolean bridge_socket_readable(gint fd, GIOCondition cond, gpointer data);

static void bridge_written(GObject *source, GAsyncResult *res, gpointer data)
{
	struct caller *c = (struct caller *)data;
	if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), res, NULL, NULL))
		return finish(c, 1, "stream write");
	g_unix_fd_add(c->bridge_fd, (GIOCondition)(G_IO_IN | G_IO_HUP), bridge_socket_readable, c);
}

static gboolean bridge_socket_readable(gint fd, GIOCondition cond, gpointer data)
{
	(void)cond;
	struct caller *c = (struct caller *)data;
	ssize_t n = read(fd, c->to_stream, sizeof(c->to_stream));
	if (n < 0 && (errno == EINTR || errno == EAGAIN))
		return G_SOURCE_CONTINUE;
	if (n <= 0) {
		finish(c, 0, NULL); /* the player left */
		return G_SOURCE_REMOVE;
	}
	g_output_stream_write_all_async(g_io_stream_get_output_stream(c->io), c->to_stream,
					(gsize)n, G_PRIORITY_DEFAULT, NULL, bridge_written, c);
	return G_SOURCE_REMOVE;
}

static void bridge_stream_read(GObject *source, GAsyncResult *res, gpointer data)
{
	struct caller *c = (struct caller *)data;
	gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), res, NULL);
	if (n <= 0)
		return finish(c, n == 0 ? 0 : 1, n == 0 ? NULL : "stream read");
	for (gssize done = 0; done < n;) {
		ssize_t w = send(c->bridge_fd, c->from_stream + done, (size_t)(n - done),
				 MSG_NOSIGNAL);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return finish(c, 0, NULL); /* the player left */
		done += w;
	}
	g_input_stream_read_async(G_INPUT_STREAM(source), c->from_stream, sizeof(c->from_stream),
				  G_PRIORITY_DEFAULT, NULL, bridge_stream_read, c);
}

static void start_bridge(struct caller *c)
{
	if (!c->io)
		c->io = nice_agent_get_io_stream(c->agent, c->stream, 1);
	g_unix_fd_add(c->bridge_fd, (GIOCondition)(G_IO_IN | G_IO_HUP), bridge_socket_readable, c);
	g_input_stream_read_async(g_io_stream_get_input_stream(c->io), c->from_stream,
				  sizeof(c->from_stream), G_PRIORITY_DEFAULT, NULL,
				  bridge_stream_read, c);
	say("BRIDGED");
}

/* The reliable stream: one test frame each way, then frames of --send. */
static void frame_read_done(GObject *source, GAsyncResult *res, gpointer data)
{
	struct caller *c = (struct caller *)data;
	gsize n = 0;
	if (!g_input_stream_read_all_finish(G_INPUT_STREAM(source), res, &n, NULL) || n != 128 ||
	    c->frame[1] != 0x7F)
		return finish(c, 1, "test frame");
	c->proven = TRUE;
	say("PROVEN");
	if (c->bridge_fd >= 0)
		return start_bridge(c);
	GIOStream *io = nice_agent_get_io_stream(c->agent, c->stream, 1);
	GOutputStream *out = g_io_stream_get_output_stream(io);
	for (char **s = c->sends; s && *s; s++) {
		/* rfc4571_frame: two length bytes (type byte and payload), the
		 * type byte, the payload. */
		size_t len = strlen(*s);
		guint8 head[3] = {(guint8)((len + 1) >> 8), (guint8)(len + 1), (guint8)2};
		g_output_stream_write_all(out, head, 3, NULL, NULL, NULL);
		g_output_stream_write_all(out, *s, len, NULL, NULL, NULL);
	}
	g_object_unref(io);
	g_timeout_add(1000, done_later, c);
}

static void write_test_frame(struct caller *c)
{
	if (c->frame_written)
		return;
	c->frame_written = TRUE;
	GIOStream *io = nice_agent_get_io_stream(c->agent, c->stream, 1);
	g_output_stream_write_all_async(g_io_stream_get_output_stream(io), test_frame,
					sizeof(test_frame), G_PRIORITY_DEFAULT, NULL, NULL, NULL);
	g_object_unref(io);
}

static void on_state(NiceAgent *agent, guint stream, guint component, guint state, gpointer data)
{
	(void)agent;
	(void)stream;
	(void)component;
	struct caller *c = (struct caller *)data;
	if (state == NICE_COMPONENT_STATE_FAILED && !c->proven)
		return finish(c, 1, "ice");
	if (state != NICE_COMPONENT_STATE_CONNECTED && state != NICE_COMPONENT_STATE_READY)
		return;
	if (c->reliable)
		write_test_frame(c);
	else if (!c->proven)
		g_timeout_add(100, resend_test_packet, c);
}

static gboolean cancel_invite(gpointer data)
{
	struct caller *c = (struct caller *)data;
	if (!c->answered) {
		say("CANCEL");
		c->cancelled = TRUE;
		nua_cancel(c->call, TAG_END());
	}
	return G_SOURCE_REMOVE;
}

static void send_invite(struct caller *c)
{
	gchar *sdp = nice_agent_generate_local_sdp(c->agent);
	GString *offer = g_string_new(NULL);
	for (char **line = g_strsplit(sdp, "\n", -1), **l = line; *l || (g_strfreev(line), 0); l++) {
		if (!**l)
			continue;
		if (c->no_candidates && g_str_has_prefix(*l, "a=candidate"))
			continue;
		const char *tcptype = strstr(*l, " tcptype ");
		if (c->offer_tcptype && g_str_has_prefix(*l, "a=candidate") && tcptype &&
		    strncmp(tcptype + 9, c->offer_tcptype, strlen(c->offer_tcptype)) != 0)
			continue;
		g_string_append_printf(offer, "%s\r\n", *l);
	}
	for (char **r = c->relays; r && *r; r++)
		g_string_append_printf(offer, "a=relay %s\r\n", *r);
	g_free(sdp);
	c->call = nua_handle(c->nua, NULL, SIPTAG_TO_STR(c->to), TAG_END());
	nua_invite(c->call, SOATAG_USER_SDP_STR(offer->str),
		   TAG_IF(c->supported, SIPTAG_SUPPORTED_STR(c->supported)), TAG_END());
	g_string_free(offer, TRUE);
	if (c->cancel_after > 0)
		g_timeout_add(c->cancel_after, cancel_invite, c);
}

static void on_gathering_done(NiceAgent *agent, guint stream, gpointer data)
{
	if (g_getenv("ICE_CALLER_TRACE"))
		fprintf(stderr, "gathering done\n");
	(void)agent;
	(void)stream;
	send_invite((struct caller *)data);
}

static void start_agent(struct caller *c)
{
	/* A reliable stream is a byte stream on an ICE-TCP pair too. */
	c->agent = nice_agent_new_full(NULL, NICE_COMPATIBILITY_RFC5245,
				       c->reliable ? (NiceAgentOption)(NICE_AGENT_OPTION_RELIABLE |
								       NICE_AGENT_OPTION_BYTESTREAM_TCP)
						   : (NiceAgentOption)0);
	/* The reliable stream carries pseudo-TCP inside KCP exactly when the
	 * call announces "kcp": the host decides by the same tag. */
	g_object_set(c->agent, "controlling-mode", TRUE, "upnp", FALSE, "ice-tcp", TRUE,
		     "support-kcp", c->kcp, NULL);
	if (c->tcp_only)
		g_object_set(c->agent, "ice-udp", FALSE, NULL);
	if (c->udp_only)
		g_object_set(c->agent, "ice-tcp", FALSE, NULL);
	g_signal_connect(c->agent, "candidate-gathering-done", G_CALLBACK(on_gathering_done), c);
	g_signal_connect(c->agent, "component-state-changed", G_CALLBACK(on_state), c);
	c->stream = nice_agent_add_stream(c->agent, 1);
	nice_agent_set_stream_name(c->agent, c->stream, c->media);
	if (c->reliable) {
		GIOStream *io = nice_agent_get_io_stream(c->agent, c->stream, 1);
		g_input_stream_read_all_async(g_io_stream_get_input_stream(io), c->frame,
					      sizeof(c->frame), G_PRIORITY_DEFAULT, NULL,
					      frame_read_done, c);
		g_object_unref(io);
	} else {
		nice_agent_attach_recv(c->agent, c->stream, 1, NULL, on_recv, c);
	}
	if (!nice_agent_gather_candidates(c->agent, c->stream))
		finish(c, 1, "gather");
}

static void authenticate(struct caller *c, nua_handle_t *nh, sip_t const *sip)
{
	sip_www_authenticate_t const *wa = sip ? sip->sip_www_authenticate : NULL;
	sip_proxy_authenticate_t const *pa = sip ? sip->sip_proxy_authenticate : NULL;
	msg_auth_t const *a = wa ? wa : pa;
	const char *realm = a ? msg_params_find(a->au_params, "realm=") : NULL;
	if (!realm || c->auth_tries++ > 2)
		return finish(c, 1, "auth");
	char *cred = g_strdup_printf("%s:%s:%s:%s", a->au_scheme, realm, c->user, c->password);
	nua_authenticate(nh, NUTAG_AUTH(cred), TAG_END());
	g_free(cred);
}

static void callback(nua_event_t event, int status, char const *phrase, nua_t *nua,
		     struct caller *c, nua_handle_t *nh, void *hmagic, sip_t const *sip,
		     tagi_t tags[])
{
	(void)nua;
	(void)hmagic;
	if (g_getenv("ICE_CALLER_TRACE"))
		fprintf(stderr, "event %s %d %s\n", nua_event_name(event), status, phrase);
	switch (event) {
	case nua_r_register:
		if (status == 401 || status == 407)
			authenticate(c, nh, sip);
		else if (status >= 300)
			finish(c, 1, "register");
		else if (status >= 200) {
			say("REGISTERED");
			start_agent(c);
		}
		break;
	case nua_r_invite:
		if (status == 401 && sip && sip->sip_www_authenticate &&
		    sip->sip_www_authenticate->au_params) {
			/* The host's own refusal is final; a challenge of the
			 * server is not. */
			const char *realm = msg_params_find(sip->sip_www_authenticate->au_params,
							    "realm=");
			if (realm && strstr(realm, "tolva")) {
				authenticate(c, nh, sip);
				break;
			}
		}
		if (status == 407) {
			authenticate(c, nh, sip);
			break;
		}
		if (status >= 200 && !c->answered) {
			c->answered = TRUE;
			say("ANSWER %d", status);
			if (status >= 300)
				finish(c, 2, NULL);
			else if (c->cancelled)
				/* Answered across its CANCEL: it hangs up. */
				finish(c, 0, NULL);
		}
		break;
	case nua_i_state: {
		char const *r_sdp = NULL;
		tl_gets(tags, SOATAG_REMOTE_SDP_STR_REF(r_sdp), TAG_END());
		if (r_sdp && c->agent) {
			/* libnice reads lines ended by LF alone. */
			char *text = g_strdup(r_sdp);
			g_strdelimit(text, "\r", '\n');
			int n = nice_agent_parse_remote_sdp(c->agent, text);
			g_free(text);
			if (g_getenv("ICE_CALLER_TRACE"))
				fprintf(stderr, "remote sdp (%d candidates):\n%s\n", n, r_sdp);
		}
		break;
	}
	default:
		break;
	}
}

static gboolean quit_loop(gpointer loop)
{
	g_main_loop_quit((GMainLoop *)loop);
	return G_SOURCE_REMOVE;
}

static gboolean give_up(gpointer data)
{
	finish((struct caller *)data, 3, "timeout");
	return G_SOURCE_REMOVE;
}

int main(int argc, char **argv)
{
	/* sofia deletes its unique-id thread key at exit whether it made it or
	 * not (then GLib's key 0): a random number makes it its own first. */
	(void)su_random();
	static struct caller c;
	memset(&c, 0, sizeof(c));
	c.bridge_fd = -1;
	char *proxy = NULL, *aor = NULL, *contact = NULL;
	int timeout = 30;
	gboolean relay = FALSE, no_register = FALSE;
	GOptionEntry entries[] = {
		{"proxy", 0, 0, G_OPTION_ARG_STRING, &proxy, "outbound proxy", "URI"},
		{"aor", 0, 0, G_OPTION_ARG_STRING, &aor, "own address", "URI"},
		{"contact", 0, 0, G_OPTION_ARG_STRING, &contact, "own contact", "URI"},
		{"user", 0, 0, G_OPTION_ARG_STRING, &c.user, "user name", "NAME"},
		{"password", 0, 0, G_OPTION_ARG_STRING, &c.password, "password", "TEXT"},
		{"to", 0, 0, G_OPTION_ARG_STRING, &c.to, "the host", "URI"},
		{"media", 0, 0, G_OPTION_ARG_STRING, &c.media, "stream name", "NAME"},
		{"reliable", 0, 0, G_OPTION_ARG_NONE, &c.reliable, "reliable stream", NULL},
		{"kcp", 0, 0, G_OPTION_ARG_NONE, &c.kcp, "KCP supported", NULL},
		{"relay", 0, 0, G_OPTION_ARG_NONE, &relay, "relay mode", NULL},
		{"relay-line", 0, 0, G_OPTION_ARG_STRING_ARRAY, &c.relays,
		 "a=relay fields: address port user password", "TEXT"},
		{"no-candidates", 0, 0, G_OPTION_ARG_NONE, &c.no_candidates, "offer none", NULL},
		{"send", 0, 0, G_OPTION_ARG_STRING_ARRAY, &c.sends, "payload after the proof",
		 "TEXT"},
		{"enet-peer", 0, 0, G_OPTION_ARG_FILENAME, &c.enet_peer, "become this ENet client",
		 "PATH"},
		{"dump", 0, 0, G_OPTION_ARG_FILENAME, &c.dump,
		 "with --enet-peer: its --dump, the video to this H.264 file", "FILE"},
		{"stream-fd", 0, 0, G_OPTION_ARG_INT, &c.bridge_fd,
		 "join the reliable stream to this stream socket", "N"},
		{"tcp-only", 0, 0, G_OPTION_ARG_NONE, &c.tcp_only, "ICE-TCP only", NULL},
		{"cancel-after", 0, 0, G_OPTION_ARG_INT, &c.cancel_after,
		 "cancel the call when it is not answered after N ms (an answer that "
		 "crosses the CANCEL is hung up)", "N"},
		{"offer-tcptype", 0, 0, G_OPTION_ARG_STRING, &c.offer_tcptype,
		 "offer only TCP candidates of this type", "TYPE"},
		{"udp-only", 0, 0, G_OPTION_ARG_NONE, &c.udp_only, "ICE over UDP only", NULL},
		{"forward-to", 0, 0, G_OPTION_ARG_INT, &c.forward_port,
		 "pass the host's datagrams to this loopback port", "PORT"},
		{"no-register", 0, 0, G_OPTION_ARG_NONE, &no_register, "call at once", NULL},
		{"timeout", 0, 0, G_OPTION_ARG_INT, &timeout, "seconds", "N"},
		{NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL},
	};
	GOptionContext *context = g_option_context_new("- test player");
	g_option_context_add_main_entries(context, entries, NULL);
	if (!g_option_context_parse(context, &argc, &argv, NULL) || !proxy || !aor || !c.to ||
	    (c.dump && !c.enet_peer)) {
		fprintf(stderr, "usage: --proxy URI --aor URI --to URI "
				"[--enet-peer PATH [--dump FILE]] [...]\n");
		return 64;
	}
	g_option_context_free(context);
	if (!c.media)
		c.media = g_strdup("application");
	GString *supported = g_string_new(NULL);
	if (c.reliable)
		g_string_append(supported, "reliable");
	if (relay)
		g_string_append(supported, supported->len ? ", relay" : "relay");
	if (c.kcp)
		g_string_append(supported, supported->len ? ", kcp" : "kcp");
	c.supported = supported->len ? g_string_free(supported, FALSE)
				     : (g_string_free(supported, TRUE), (char *)NULL);

	/* The host's address filter is no business of a player started from
	 * the host's process. */
	g_unsetenv("NICE_USE_LOCAL_IP");
	g_unsetenv("NICE_USE_IPV6");
	su_init();
	c.loop = g_main_loop_new(NULL, FALSE);
	c.root = su_glib_root_create(&c);
	g_source_attach(su_glib_root_gsource(c.root), NULL);
	c.nua = nua_create(c.root, callback, &c, SIPTAG_FROM_STR(aor),
			   NTATAG_DEFAULT_PROXY(proxy), TAG_IF(contact, NUTAG_URL(contact)),
			   TAG_END());
	if (!c.nua)
		return 70;
	nua_set_params(c.nua, NUTAG_AUTOACK(1), NUTAG_ENABLEMESSAGE(0), TAG_END());
	if (no_register) {
		start_agent(&c);
	} else {
		c.reg = nua_handle(c.nua, NULL, SIPTAG_TO_STR(aor), TAG_END());
		/* No check that the registrar routes requests back to this
		 * contact: a caller is reached through its own connection, and
		 * a registrar that answers the check itself would only have
		 * the stack log it as failed. */
		nua_register(c.reg, NUTAG_OUTBOUND("no-validate"), TAG_END());
	}
	g_timeout_add_seconds(timeout, give_up, &c);
	g_main_loop_run(c.loop);
	if (c.call && c.answered) {
		/* Hang up and give the BYE a moment to leave. */
		nua_bye(c.call, TAG_END());
		g_timeout_add(500, quit_loop, c.loop);
		g_main_loop_run(c.loop);
	}
	if (c.agent)
		g_object_unref(c.agent);
	/* Exit without tearing the stack down: the process ends anyway. */
	fflush(stdout);
	_exit(c.exit_code);
}
