/* tcp_server: the players' protocols in rfc4571_frame frames over TCP.
 * Instance 0 listens on TCP 47990; instance 1 takes the ICE-TCP socket of
 * tunnel slot 4. Reads, the timer and accepts run in the instance thread on
 * its own main context. tcp_server_send queues from any thread: each
 * connection has its own bounded outgoing queue (out_queue), written
 * without waiting by the sender when the socket takes it at once, else by
 * the instance thread when the socket has room. No thread or lock that
 * serves more than one connection waits on a peer. */
#include "tcp_server.h"

#include "address_helpers.h"
#include "client_session.h"
#include "control.h"
#include "framed_conn.h"
#include "out_queue.h"
#include "plugin_settings.h"
#include "rfc4571_frame.h"
#include "rtsp_client.h"
#include "ssc/tunnel_socket.h"

#include <gio/gio.h>
#include <obs-module.h>

#include <atomic>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>

namespace {

/* Connections that arrive on the local listener while another is served
 * wait here, each served in a session of its own, until they prove
 * themselves (their session becomes paired); then they replace the served
 * one. Unproven ones are closed after candidate_seconds. */
const int candidate_count = 4;
const int64_t candidate_seconds = 10;
/* An answer owed when the instance stops is written within this, or not at
 * all: a peer that does not read never holds the stop. */
const unsigned stop_answer_ms = 2000;

struct tcp_server;

/* One connection of an instance, the served one or a candidate. The
 * instance thread sets and clears `connection` under the server's mutex and
 * out.mutex; a sender finds its connection under the server's mutex and
 * then holds only out.mutex while it queues and writes without waiting. */
struct tcp_link {
	tcp_server *server;
	GSocketConnection *connection;
	int fd;
	GCancellable *cancellable; /* its read; instance thread only */
	struct out_queue out;
	GSource *watch;  /* guarded by out.mutex: writes once the socket has room */
	bool end_asked;  /* guarded by out.mutex: the instance is woken to end it */
	bool end_logged; /* instance thread: its end was told */
};

struct tcp_candidate {
	tcp_link link;
	struct framed_conn conn;    /* its session is `own` */
	struct client_session *own; /* not one of the shared slots */
	int64_t since;
};

struct tcp_server {
	std::atomic<bool> running;
	GThread *thread;
	uint32_t over_sip;
	struct framed_conn conn;
	tcp_link link;
	/* Instance thread: the loop ends once what is owed has been written. */
	bool stopping;
	GMutex mutex; /* which connection each link holds; static */
	GMainContext *context;
	GMainLoop *main_loop;
	GSocketService *service;
	tcp_candidate candidates[candidate_count];
};

tcp_server servers[2];
std::atomic<uint16_t> local_port{47990};
std::atomic<uint16_t> bound_port{0};

void read_next(tcp_server *s);
void end_failed_links(tcp_server *s);

/* ---- each connection's outgoing queue ---- */

gboolean end_failed_step(gpointer data)
{
	end_failed_links((tcp_server *)data);
	return G_SOURCE_REMOVE;
}

gboolean link_writable(GSocket *, GIOCondition, gpointer data);

/* With out.mutex held: the instance thread writes on once the socket has
 * room, or ends the connection when its queue failed. The context lives
 * while a link holds a connection. */
void link_follow_up(tcp_link *l)
{
	tcp_server *s = l->server;
	if (l->out.failed) {
		if (!l->end_asked) {
			l->end_asked = true;
			GSource *source = g_idle_source_new();
			g_source_set_callback(source, end_failed_step, s, nullptr);
			g_source_attach(source, s->context);
			g_source_unref(source);
		}
		return;
	}
	if (!out_queue_pending(&l->out) || l->watch)
		return;
	GSocket *socket = g_socket_connection_get_socket(l->connection);
	l->watch = g_socket_create_source(socket, G_IO_OUT, nullptr);
	g_source_set_callback(l->watch, (GSourceFunc)(void *)link_writable, l, nullptr);
	g_source_attach(l->watch, s->context);
}

/* With out.mutex held: queues one frame and writes what the socket takes
 * now, when nothing queued waits before it. */
out_queue_result link_send(tcp_link *l, const uint8_t *head, size_t head_len,
			   const uint8_t *bytes, size_t len, bool media, bool *key_frame)
{
	bool idle = !out_queue_pending(&l->out);
	out_queue_result r = out_queue_push(&l->out, head, head_len, bytes, len, media);
	if (r == OUT_QUEUED && idle)
		out_queue_write_fd(&l->out, l->fd, key_frame);
	link_follow_up(l);
	return r;
}

gboolean link_writable(GSocket *, GIOCondition, gpointer data)
{
	tcp_link *l = (tcp_link *)data;
	tcp_server *s = l->server;
	bool key_frame = false;
	g_mutex_lock(&l->out.mutex);
	if (l->watch != g_main_current_source()) {
		g_mutex_unlock(&l->out.mutex);
		return G_SOURCE_REMOVE;
	}
	out_queue_write_fd(&l->out, l->fd, &key_frame);
	bool failed = l->out.failed;
	bool done = failed || !out_queue_pending(&l->out);
	if (done) {
		g_source_unref(l->watch);
		l->watch = nullptr;
	}
	g_mutex_unlock(&l->out.mutex);
	if (key_frame)
		control_request_key_frame();
	if (failed)
		end_failed_links(s);
	else if (done && s->stopping && l == &s->link)
		g_main_loop_quit(s->main_loop);
	return done ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

/* Whether the connection is to end for what its queue says; tells it once. */
bool link_must_end(tcp_link *l, const framed_conn *conn, int64_t now)
{
	char why[sizeof(l->out.why)];
	char queued[96];
	g_mutex_lock(&l->out.mutex);
	bool end = l->connection && out_queue_must_end(&l->out, now);
	if (end) {
		snprintf(why, sizeof(why), "%s", l->out.why);
		out_queue_describe(&l->out, queued, sizeof(queued));
	}
	g_mutex_unlock(&l->out.mutex);
	if (end && !l->end_logged) {
		l->end_logged = true;
		framed_conn_log_end(conn, why, queued);
	}
	return end;
}

bool link_holds_answers(tcp_link *l)
{
	g_mutex_lock(&l->out.mutex);
	bool holds = l->connection && !l->out.failed && l->out.answers;
	g_mutex_unlock(&l->out.mutex);
	return holds;
}

void link_attach(tcp_server *s, tcp_link *l, GSocketConnection *connection)
{
	GSocket *socket = g_socket_connection_get_socket(connection);
	g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
	l->server = s;
	l->cancellable = g_cancellable_new();
	l->end_logged = false;
	g_mutex_lock(&s->mutex);
	g_mutex_lock(&l->out.mutex);
	l->connection = (GSocketConnection *)g_object_ref(connection);
	l->fd = g_socket_get_fd(socket);
	l->end_asked = false;
	g_mutex_unlock(&l->out.mutex);
	g_mutex_unlock(&s->mutex);
}

/* Takes the connection out of the link and closes it; what the socket
 * takes at once of the queue still goes (a last answer). */
void link_drop(tcp_server *s, tcp_link *l)
{
	if (l->cancellable)
		g_cancellable_cancel(l->cancellable);
	g_mutex_lock(&s->mutex);
	g_mutex_lock(&l->out.mutex);
	GSocketConnection *connection = l->connection;
	l->connection = nullptr;
	if (l->watch) {
		g_source_destroy(l->watch);
		g_source_unref(l->watch);
		l->watch = nullptr;
	}
	bool key_frame = false;
	if (connection && !l->out.failed)
		out_queue_write_fd(&l->out, l->fd, &key_frame);
	l->fd = -1;
	l->end_asked = false;
	g_mutex_unlock(&l->out.mutex);
	g_mutex_unlock(&s->mutex);
	out_queue_clear(&l->out);
	if (connection) {
		g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
		g_object_unref(connection);
	}
	g_clear_object(&l->cancellable);
}

/* The connection moves from a candidate's link to the served one's, its
 * queue with it. */
void link_move(tcp_server *s, tcp_link *to, tcp_link *from)
{
	g_mutex_lock(&s->mutex);
	g_mutex_lock(&from->out.mutex);
	g_mutex_lock(&to->out.mutex);
	to->server = s;
	to->connection = from->connection;
	to->fd = from->fd;
	to->cancellable = from->cancellable;
	to->end_asked = from->end_asked;
	to->end_logged = from->end_logged;
	out_queue_swap(&to->out, &from->out);
	from->connection = nullptr;
	from->fd = -1;
	from->cancellable = nullptr;
	if (from->watch) {
		g_source_destroy(from->watch);
		g_source_unref(from->watch);
		from->watch = nullptr;
	}
	link_follow_up(to);
	g_mutex_unlock(&to->out.mutex);
	g_mutex_unlock(&from->out.mutex);
	g_mutex_unlock(&s->mutex);
	out_queue_clear(&from->out);
}

/* The link of this instance that holds `connection`, with its out.mutex
 * locked; NULL when none does. */
tcp_link *link_lock(tcp_server *s, GSocketConnection *connection)
{
	if (!connection)
		return nullptr;
	tcp_link *found = nullptr;
	g_mutex_lock(&s->mutex);
	if (s->link.connection == connection)
		found = &s->link;
	for (tcp_candidate &c : s->candidates)
		if (!found && c.link.connection == connection)
			found = &c.link;
	if (found)
		g_mutex_lock(&found->out.mutex);
	g_mutex_unlock(&s->mutex);
	return found;
}

/* Queues one frame on `connection` when it is the served one or a
 * candidate of this instance: the payload bytes (also when media was
 * dropped for a peer that does not keep up), -1 when it cannot go (the
 * connection ends), -2 when the connection is not this instance's. */
int send_on(tcp_server *s, GSocketConnection *connection, const uint8_t *bytes, uint32_t length,
	    uint8_t frame_type, bool media)
{
	tcp_link *l = link_lock(s, connection);
	if (!l)
		return -2;
	uint32_t payload = length > RFC4571_MAX_TCP_PAYLOAD ? RFC4571_MAX_TCP_PAYLOAD : length;
	uint8_t head[RFC4571_HEADER];
	size_t head_len = rfc4571_frame_header(head, payload, frame_type);
	bool key_frame = false;
	out_queue_result r = link_send(l, head, head_len, bytes, payload, media, &key_frame);
	g_mutex_unlock(&l->out.mutex);
	if (key_frame)
		control_request_key_frame();
	return r == OUT_REFUSED ? -1 : (int)payload;
}

/* ---- the served connection ---- */

void handle_connection_error(tcp_server *s)
{
	blog(LOG_INFO, "tcp server handle_connection_error");
	link_must_end(&s->link, &s->conn, g_get_monotonic_time());
	link_drop(s, &s->link);
	framed_conn_close_rtsp(&s->conn);
	if (s->over_sip) {
		tunnel_socket_close(4);
		tunnel_socket_close(5);
	}
	if (s->conn.expired)
		tunnel_socket_close(6);
	framed_conn_end(&s->conn);
	if (s->stopping)
		g_main_loop_quit(s->main_loop);
}

bool serving(const tcp_server *s)
{
	return s->link.connection || s->conn.session || s->conn.rtsp_client;
}

rtsp_client *new_rtsp_client(void *ctx)
{
	tcp_server *s = (tcp_server *)ctx;
	GSocketConnection *connection = s->link.connection;
	struct sockaddr_storage address;
	memset(&address, 0, sizeof(address));
	socklen_t len = 0;
	GSocketAddress *remote = g_socket_connection_get_remote_address(connection, nullptr);
	if (remote) {
		gssize size = g_socket_address_get_native_size(remote);
		if (size > 0 && (size_t)size <= sizeof(address) &&
		    g_socket_address_to_native(remote, &address, sizeof(address), nullptr))
			len = (socklen_t)size;
		g_object_unref(remote);
	}
	return rtsp_client_new_tcp(connection, (struct sockaddr *)&address, len);
}

int flush_rtsp(void *ctx)
{
	rtsp_client_flush(((tcp_server *)ctx)->conn.rtsp_client);
	return 0;
}

/* The instance's own replies go on its served connection, stopping or not. */
int send_frame(void *ctx, const uint8_t *bytes, uint32_t length, uint8_t type)
{
	tcp_server *s = (tcp_server *)ctx;
	int sent = send_on(s, s->link.connection, bytes, length, type, false);
	return sent == -2 ? -1 : sent;
}

const framed_carrier tcp_carrier = {new_rtsp_client, flush_rtsp, send_frame};

/* In the instance thread, woken once the served connection's owed answer
 * can be taken: it is queued. */
void answer_due(void *data)
{
	tcp_server *s = (tcp_server *)data;
	if (s->link.connection && framed_conn_answer(&s->conn, &tcp_carrier, s, false) < 0)
		handle_connection_error(s);
}

void candidate_read_done(tcp_server *s, tcp_candidate *c, gboolean ok, gsize n, GError *error);

tcp_candidate *candidate_of(tcp_server *s, GObject *source)
{
	for (tcp_candidate &c : s->candidates)
		if (c.link.connection &&
		    source == (GObject *)g_io_stream_get_input_stream(G_IO_STREAM(c.link.connection)))
			return &c;
	return nullptr;
}

/* Handles every whole frame the served connection has read, then reads on;
 * tears it down when a frame says so. */
void serve_frames(tcp_server *s)
{
	GSocketConnection *connection = s->link.connection;
	int r = 1;
	while (r > 0 && s->running && s->link.connection == connection)
		r = framed_conn_next_frame(&s->conn, &tcp_carrier, s);
	if (r < 0) {
		handle_connection_error(s);
		return;
	}
	if (s->running && s->link.connection == connection)
		read_next(s);
}

void on_read(GObject *source, GAsyncResult *result, gpointer data)
{
	tcp_server *s = (tcp_server *)data;
	GError *error = nullptr;
	gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
	if (tcp_candidate *c = candidate_of(s, source)) {
		candidate_read_done(s, c, n >= 0, n > 0 ? (gsize)n : 0, error);
		g_clear_error(&error);
		return;
	}
	GSocketConnection *connection = s->link.connection;
	if (!connection || source != (GObject *)g_io_stream_get_input_stream(G_IO_STREAM(connection))) {
		/* A read of a connection already torn down. */
		g_clear_error(&error);
		return;
	}
	if (!s->running) {
		g_clear_error(&error);
		return;
	}
	int r = framed_conn_read_done(&s->conn, n >= 0, n > 0 ? (size_t)n : 0,
				      error ? error->message : nullptr);
	g_clear_error(&error);
	if (r < 0) {
		handle_connection_error(s);
		return;
	}
	serve_frames(s);
}

/* Reads what the socket has, as much as the reader has room for. */
void read_next(tcp_server *s)
{
	uint8_t *space = framed_conn_read_space(&s->conn);
	g_input_stream_read_async(g_io_stream_get_input_stream(G_IO_STREAM(s->link.connection)),
				  space, s->conn.read_want, G_PRIORITY_DEFAULT, s->link.cancellable,
				  on_read, s);
}

/* ---- candidates ---- */

void remote_address_text(GSocketConnection *connection, char *out, size_t size)
{
	out[0] = 0;
	GSocketAddress *remote = g_socket_connection_get_remote_address(connection, nullptr);
	if (!remote)
		return;
	struct sockaddr_storage address;
	if (g_socket_address_to_native(remote, &address, sizeof(address), nullptr)) {
		char *text = sockaddr_native_to_string((const struct sockaddr *)&address);
		snprintf(out, size, "%s", text ? text : "");
		g_free(text);
	}
	g_object_unref(remote);
}

void candidate_close(tcp_server *s, tcp_candidate *c)
{
	link_drop(s, &c->link);
	if (c->own) {
		session_reply_release(c->own);
		bfree(c->own);
	}
	control_sender_release(&c->conn.sender);
	c->own = nullptr;
	c->conn = {};
	c->since = 0;
}

void candidate_read_next(tcp_server *s, tcp_candidate *c)
{
	uint8_t *space = framed_conn_read_space(&c->conn);
	g_input_stream_read_async(g_io_stream_get_input_stream(G_IO_STREAM(c->link.connection)),
				  space, c->conn.read_want, G_PRIORITY_DEFAULT, c->link.cancellable,
				  on_read, s);
}

rtsp_client *candidate_rtsp_client(void *)
{
	return nullptr; /* only a proven connection carries RTSP */
}

int candidate_flush(void *)
{
	return 0;
}

struct candidate_ctx {
	tcp_server *server;
	tcp_candidate *candidate;
};

int candidate_send(void *ctx, const uint8_t *bytes, uint32_t length, uint8_t type)
{
	candidate_ctx *x = (candidate_ctx *)ctx;
	int sent = send_on(x->server, x->candidate->link.connection, bytes, length, type, false);
	return sent == -2 ? -1 : sent;
}

/* A candidate answers each request before it reads on. */
const framed_carrier candidate_carrier = {candidate_rtsp_client, candidate_flush, candidate_send};

/* The candidate proved itself: the served connection ends and the
 * candidate takes its place, with a shared session slot of its own. */
void candidate_promote(tcp_server *s, tcp_candidate *c)
{
	blog(LOG_INFO, "tcp connection from %s proved itself and replaces the served one",
	     c->conn.peer_address);
	if (serving(s))
		handle_connection_error(s);
	struct client_session *session = session_alloc("tcp", c->conn.player);
	if (!session) {
		blog(LOG_INFO, "No extra http client");
		candidate_close(s, c);
		return;
	}
	session_take_identity(session, c->own);
	s->conn = c->conn;
	s->conn.session = session;
	owed_answer_init(&s->conn.owed, s->context, answer_due, s);
	link_move(s, &s->link, &c->link);
	session_reply_release(c->own);
	bfree(c->own);
	c->own = nullptr;
	c->conn = {};
	c->since = 0;
	/* What it sent after proving itself is the served connection's. */
	serve_frames(s);
}

void candidate_read_done(tcp_server *s, tcp_candidate *c, gboolean ok, gsize n, GError *error)
{
	if (!s->running)
		return;
	candidate_ctx ctx = {s, c};
	int r = framed_conn_read_done(&c->conn, ok, n, error ? error->message : nullptr);
	/* Frame by frame until it proves itself: the frames after the proof
	 * are served as the served connection's. */
	while (r >= 0 && !c->own->paired) {
		r = framed_conn_next_frame(&c->conn, &candidate_carrier, &ctx);
		if (r == 0)
			break;
	}
	if (r < 0) {
		link_must_end(&c->link, &c->conn, g_get_monotonic_time());
		candidate_close(s, c);
		return;
	}
	if (c->own->paired)
		candidate_promote(s, c);
	else
		candidate_read_next(s, c);
}

void candidate_accept(tcp_server *s, GSocketConnection *connection)
{
	tcp_candidate *slot = nullptr;
	for (tcp_candidate &c : s->candidates)
		if (!c.link.connection && !slot)
			slot = &c;
	if (!slot) {
		/* All taken: the one waiting longest makes room. */
		slot = &s->candidates[0];
		for (tcp_candidate &c : s->candidates)
			if (c.since < slot->since)
				slot = &c;
		blog(LOG_INFO, "tcp connection from %s closed: a newer one waits",
		     slot->conn.peer_address);
		candidate_close(s, slot);
	}
	slot->own = (struct client_session *)bzalloc(sizeof(*slot->own));
	slot->own->kind = "tcp";
	slot->own->expiry = slot->own->next_check = framed_now() + 30;
	slot->conn.kind = "tcp";
	slot->conn.session = slot->own;
	slot->conn.last_activity = slot->since = framed_now();
	remote_address_text(connection, slot->conn.peer_address, sizeof(slot->conn.peer_address));
	rfc4571_reader_reset(&slot->conn.reader);
	link_attach(s, &slot->link, connection);
	blog(LOG_INFO, "tcp connection from %s waits until it proves itself",
	     slot->conn.peer_address);
	candidate_read_next(s, slot);
}

/* Ends each connection whose queue failed or whose peer stopped reading;
 * in the instance thread. */
void end_failed_links(tcp_server *s)
{
	int64_t now = g_get_monotonic_time();
	if (link_must_end(&s->link, &s->conn, now))
		handle_connection_error(s);
	for (tcp_candidate &c : s->candidates)
		if (link_must_end(&c.link, &c.conn, now))
			candidate_close(s, &c);
}

gboolean candidate_check(gpointer data)
{
	tcp_server *s = (tcp_server *)data;
	if (!s->running)
		return G_SOURCE_REMOVE;
	int64_t now = framed_now();
	end_failed_links(s);
	/* The local connection never idles out; once paired, its session's
	 * expiry (a guest's visit), a revoked pairing and a failed stream end
	 * it. A stranger's unproven session is left to the newcomer that
	 * proves itself: its expiry must not end a guest's games. */
	if (s->link.connection && s->conn.session && s->conn.session->paired &&
	    framed_conn_check(&s->conn, now, false))
		handle_connection_error(s);
	for (tcp_candidate &c : s->candidates) {
		if (c.link.connection && now - c.since >= candidate_seconds) {
			blog(LOG_INFO, "tcp connection from %s did not prove itself in %d s, closed",
			     c.conn.peer_address, (int)candidate_seconds);
			candidate_close(s, &c);
		}
	}
	return G_SOURCE_CONTINUE;
}

bool tcp_server_accept(tcp_server *s, GSocketConnection *connection)
{
	blog(LOG_INFO, "Received Connection from client!");
	if (!s->running)
		return false;
	/* While a connection is served, a local newcomer waits until it has
	 * proved itself; only then does it replace the served one, which it
	 * never inherits anything from. */
	if (!s->over_sip && serving(s)) {
		candidate_accept(s, connection);
		return true;
	}
	if (serving(s))
		handle_connection_error(s);
	owed_answer_init(&s->conn.owed, s->context, answer_due, s);
	s->conn.last_activity = framed_now();
	remote_address_text(connection, s->conn.peer_address, sizeof(s->conn.peer_address));
	rfc4571_reader_reset(&s->conn.reader);
	link_attach(s, &s->link, connection);
	read_next(s);
	return true;
}

gboolean on_incoming(GSocketService *, GSocketConnection *connection, GObject *, gpointer data)
{
	return tcp_server_accept((tcp_server *)data, connection);
}

gboolean tcp_check_connection(gpointer data)
{
	tcp_server *s = (tcp_server *)data;
	if (!s->running)
		return G_SOURCE_REMOVE;
	if (s->link.connection) {
		end_failed_links(s);
		if (s->link.connection && framed_conn_check(&s->conn, framed_now(), true))
			handle_connection_error(s);
		return G_SOURCE_CONTINUE;
	}
	if (tunnel_socket_wait(4, 0.5) != 0)
		return G_SOURCE_CONTINUE;
	GSocket *socket = tunnel_socket_get(4);
	if (!socket)
		return G_SOURCE_CONTINUE;
	GSocketConnection *connection = g_socket_connection_factory_create_connection(socket);
	tcp_server_accept(s, connection);
	g_object_unref(connection);
	g_object_unref(socket);
	return G_SOURCE_CONTINUE;
}

bool listen_local(tcp_server *s)
{
	GError *error = nullptr;
	s->service = g_socket_service_new();
	uint16_t port = local_port;
	bool ok;
	if (port) {
		ok = g_socket_listener_add_inet_port(G_SOCKET_LISTENER(s->service), port, nullptr, &error);
	} else {
		port = g_socket_listener_add_any_inet_port(G_SOCKET_LISTENER(s->service), nullptr, &error);
		ok = port != 0;
	}
	if (!ok) {
		blog(LOG_ERROR, "tcp server create error %x", error ? (unsigned)error->code : 0u);
		g_clear_error(&error);
		g_object_unref(s->service);
		s->service = nullptr;
		return false;
	}
	bound_port = port;
	g_signal_connect(s->service, "incoming", G_CALLBACK(on_incoming), s);
	g_socket_service_start(s->service);
	blog(LOG_INFO, "Waiting for client!");
	return true;
}

gpointer tcp_server_thread(gpointer data)
{
	tcp_server *s = (tcp_server *)data;
	g_main_context_push_thread_default(s->context);
	bool serve = true;
	if (s->over_sip) {
		GSource *timer = g_timeout_source_new(500);
		g_source_set_name(timer, "tcp check connection timer");
		g_source_set_callback(timer, tcp_check_connection, s, nullptr);
		g_source_attach(timer, s->context);
		g_source_unref(timer);
	} else {
		serve = listen_local(s);
		GSource *timer = g_timeout_source_new(1000);
		g_source_set_name(timer, "tcp candidate timer");
		g_source_set_callback(timer, candidate_check, s, nullptr);
		g_source_attach(timer, s->context);
		g_source_unref(timer);
	}
	if (serve)
		g_main_loop_run(s->main_loop);
	for (tcp_candidate &c : s->candidates)
		candidate_close(s, &c);
	if (serving(s))
		handle_connection_error(s);
	/* Let cancelled reads finish; they find no connection. */
	while (g_main_context_iteration(s->context, FALSE))
		;
	blog(LOG_DEBUG, s->over_sip ? "tcp server sip exit" : "tcp server main exit");
	if (s->service) {
		g_socket_service_stop(s->service);
		g_socket_listener_close(G_SOCKET_LISTENER(s->service));
		g_object_unref(s->service);
		s->service = nullptr;
	}
	g_main_context_pop_thread_default(s->context);
	return nullptr;
}

/* The owed answer was not written in time: the stop goes on without it. */
gboolean stop_late(gpointer data)
{
	tcp_server *s = (tcp_server *)data;
	blog(LOG_INFO, "tcp server stops: the owed answer could not be written");
	g_main_loop_quit(s->main_loop);
	return G_SOURCE_REMOVE;
}

/* Stopping, in the instance thread: an answer the served connection owes
 * is queued first, waiting for its work; the loop ends once the answers
 * queued are written, or after stop_answer_ms. */
gboolean stop_step(gpointer data)
{
	tcp_server *s = (tcp_server *)data;
	s->stopping = true;
	if (s->link.connection && framed_conn_answer(&s->conn, &tcp_carrier, s, true) < 0)
		blog(LOG_INFO, "tcp server stops: the owed answer could not be written");
	if (link_holds_answers(&s->link)) {
		GSource *late = g_timeout_source_new(stop_answer_ms);
		g_source_set_callback(late, stop_late, s, nullptr);
		g_source_attach(late, s->context);
		g_source_unref(late);
		return G_SOURCE_REMOVE;
	}
	g_main_loop_quit(s->main_loop);
	return G_SOURCE_REMOVE;
}

void tcp_server_instance_start(tcp_server *s)
{
	s->context = g_main_context_new();
	s->main_loop = g_main_loop_new(s->context, FALSE);
	s->stopping = false;
	s->running = true;
	s->thread = g_thread_new("tcp server thread", tcp_server_thread, s);
}

void tcp_server_instance_stop_begin(tcp_server *s)
{
	if (!s->running)
		return;
	s->running = false;
	GSource *stop = g_idle_source_new();
	g_source_set_priority(stop, G_PRIORITY_HIGH);
	g_source_set_callback(stop, stop_step, s, nullptr);
	g_source_attach(stop, s->context);
	g_source_unref(stop);
}

void tcp_server_instance_stop_end(tcp_server *s)
{
	if (!s->thread)
		return;
	g_thread_join(s->thread);
	s->thread = nullptr;
	g_main_loop_unref(s->main_loop);
	g_main_context_unref(s->context);
	s->main_loop = nullptr;
	s->context = nullptr;
}

void link_reset(tcp_server *s, tcp_link *l)
{
	l->server = s;
	l->connection = nullptr;
	l->fd = -1;
	l->cancellable = nullptr;
	l->watch = nullptr;
	l->end_asked = l->end_logged = false;
}

} // namespace

int tcp_server_start(void)
{
	static gsize queues_ready = 0;
	if (g_once_init_enter(&queues_ready)) {
		for (tcp_server &s : servers) {
			out_queue_init(&s.link.out);
			for (tcp_candidate &c : s.candidates)
				out_queue_init(&c.link.out);
		}
		g_once_init_leave(&queues_ready, 1);
	}
	for (tcp_server &s : servers) {
		s.running = false;
		s.thread = nullptr;
		s.service = nullptr;
		s.conn = {};
		link_reset(&s, &s.link);
		for (tcp_candidate &c : s.candidates) {
			link_reset(&s, &c.link);
			c.conn = {};
			c.own = nullptr;
			c.since = 0;
		}
	}
	servers[0].conn.kind = "tcp";
	servers[1].conn.kind = "tcp";
	servers[1].over_sip = 1;
	if (!plugin_settings_get()->disable_local_server)
		tcp_server_instance_start(&servers[0]);
	tcp_server_instance_start(&servers[1]);
	return 0;
}

void tcp_server_stop_begin(void)
{
	for (tcp_server &s : servers)
		tcp_server_instance_stop_begin(&s);
}

void tcp_server_stop_end(void)
{
	for (tcp_server &s : servers)
		tcp_server_instance_stop_end(&s);
}

void tcp_server_stop(void)
{
	tcp_server_stop_begin();
	tcp_server_stop_end();
}

namespace {

/* Queues on the instance whose connection it is. */
int send_on_any(GSocketConnection *connection, const uint8_t *bytes, uint32_t length,
		uint8_t frame_type, bool media)
{
	if (!connection)
		return -1;
	for (tcp_server &s : servers) {
		if (!s.running)
			continue;
		int sent = send_on(&s, connection, bytes, length, frame_type, media);
		if (sent != -2)
			return sent;
	}
	return -1;
}

} // namespace

int tcp_server_send(struct _GSocketConnection *connection, const uint8_t *bytes, uint32_t length,
		    uint8_t frame_type)
{
	return send_on_any(connection, bytes, length, frame_type, false);
}

int tcp_server_send_media(struct _GSocketConnection *connection, const uint8_t *bytes,
			  uint32_t length)
{
	return send_on_any(connection, bytes, length, FRAME_TYPE_RTSP, true);
}

void tcp_server_set_local_port(uint16_t port)
{
	local_port = port;
}

uint16_t tcp_server_local_port(void)
{
	return bound_port;
}

struct _GSocketConnection *tcp_server_connection(int instance)
{
	if (instance < 0 || instance > 1)
		return nullptr;
	tcp_server *s = &servers[instance];
	g_mutex_lock(&s->mutex);
	GSocketConnection *connection = s->link.connection;
	g_mutex_unlock(&s->mutex);
	return connection;
}
