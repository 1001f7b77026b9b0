/* tcp_server: the players' protocols in rfc4571_frame frames over TCP.
 * Instance 0 listens on TCP 47990; instance 1 takes the ICE-TCP socket of
 * tunnel slot 4. Reads, the timer and accepts run in the instance thread on
 * its own main context; tcp_server_send writes from any thread. */
#include "tcp_server.h"

#include "address_helpers.h"
#include "client_session.h"
#include "framed_conn.h"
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
const unsigned stop_answer_seconds = 2;

struct tcp_candidate {
	GSocketConnection *connection; /* guarded by the server's mutex */
	GCancellable *cancellable;     /* guarded by mutex and cancel_mutex */
	struct framed_conn conn;       /* its session is `own` */
	struct client_session *own;    /* not one of the shared slots */
	int64_t since;
};

struct tcp_server {
	std::atomic<bool> running;
	GThread *thread;
	uint32_t over_sip;
	struct framed_conn conn;
	GSocketConnection *connection; /* guarded by mutex */
	GCancellable *cancellable;     /* guarded by mutex and cancel_mutex */
	/* A write on the served connection was cut short (cancelled): it can
	 * carry no more frames. Guarded by mutex. */
	bool torn;
	GMutex mutex;        /* held by a sender while it writes */
	GMutex cancel_mutex; /* never held while waiting; both are static */
	GMainContext *context;
	GMainLoop *main_loop;
	GSocketService *service;
	uint8_t send_frame[RFC4571_HEADER + RFC4571_MAX_TCP_PAYLOAD]; /* guarded by mutex */
	tcp_candidate candidates[candidate_count];
};

tcp_server servers[2];
std::atomic<uint16_t> local_port{47990};
std::atomic<uint16_t> bound_port{0};

void read_next(tcp_server *s);

/* Tears the connection down: cancel first so a blocked write lets go of the
 * mutex, then drop the connection, the RTSP client and the session. */
void cancel_io(tcp_server *s)
{
	g_mutex_lock(&s->cancel_mutex);
	if (s->cancellable)
		g_cancellable_cancel(s->cancellable);
	g_mutex_unlock(&s->cancel_mutex);
}

/* Cancels the I/O of one connection of the instance (the served one or a
 * candidate), takes it out of the instance under the mutexes and closes it. */
void drop_connection(tcp_server *s, GSocketConnection **slot, GCancellable **cancel_slot)
{
	g_mutex_lock(&s->cancel_mutex);
	if (*cancel_slot)
		g_cancellable_cancel(*cancel_slot);
	g_mutex_unlock(&s->cancel_mutex);
	g_mutex_lock(&s->mutex);
	g_mutex_lock(&s->cancel_mutex);
	GSocketConnection *connection = *slot;
	GCancellable *cancellable = *cancel_slot;
	*slot = nullptr;
	*cancel_slot = nullptr;
	g_mutex_unlock(&s->cancel_mutex);
	g_mutex_unlock(&s->mutex);
	if (connection) {
		g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
		g_object_unref(connection);
	}
	if (cancellable)
		g_object_unref(cancellable);
}

void send_owed_answer(tcp_server *s);
void send_owed_answer_stopping(tcp_server *s);

void handle_connection_error(tcp_server *s)
{
	blog(LOG_INFO, "tcp server handle_connection_error");
	/* An answer still owed goes out before the connection goes. */
	if (s->connection && s->running)
		send_owed_answer(s);
	else if (s->connection)
		send_owed_answer_stopping(s);
	drop_connection(s, &s->connection, &s->cancellable);
	framed_conn_close_rtsp(&s->conn);
	if (s->over_sip) {
		tunnel_socket_close(4);
		tunnel_socket_close(5);
	}
	if (s->conn.expired)
		tunnel_socket_close(6);
	framed_conn_end(&s->conn);
}

bool serving(const tcp_server *s)
{
	return s->connection || s->conn.session || s->conn.rtsp_client;
}

GSocketConnection *current_connection(tcp_server *s)
{
	/* Only the instance thread changes the connection. */
	return s->connection;
}

rtsp_client *new_rtsp_client(void *ctx)
{
	tcp_server *s = (tcp_server *)ctx;
	GSocketConnection *connection = current_connection(s);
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

int send_on(tcp_server *s, GSocketConnection *connection, const uint8_t *bytes, uint32_t length,
	    uint8_t frame_type);

/* The instance's own replies go on its served connection, stopping or not. */
int send_frame(void *ctx, const uint8_t *bytes, uint32_t length, uint8_t type)
{
	tcp_server *s = (tcp_server *)ctx;
	int sent = send_on(s, current_connection(s), bytes, length, type);
	return sent == -2 ? -1 : sent;
}

const framed_carrier tcp_carrier = {new_rtsp_client, flush_rtsp, send_frame};

void send_owed_answer(tcp_server *s)
{
	framed_conn_answer(&s->conn, &tcp_carrier, s, true);
}

/* Stopping: the stop cancelled the connection's I/O to release a blocked
 * sender. An answer still owed is written on a fresh cancellable, each
 * write bounded by the socket's time-out; not when a cancelled write left a
 * frame cut short (the client could not read it as a frame). */
void send_owed_answer_stopping(tcp_server *s)
{
	if (!owed_answer_owed(&s->conn.owed))
		return;
	g_mutex_lock(&s->mutex);
	bool torn = s->torn;
	if (!torn) {
		g_socket_set_timeout(g_socket_connection_get_socket(s->connection),
				     stop_answer_seconds);
		GCancellable *fresh = g_cancellable_new();
		g_mutex_lock(&s->cancel_mutex);
		GCancellable *old = s->cancellable;
		s->cancellable = fresh;
		g_mutex_unlock(&s->cancel_mutex);
		if (old)
			g_object_unref(old);
	}
	g_mutex_unlock(&s->mutex);
	if (torn) {
		blog(LOG_INFO, "tcp server stops: a frame was cut short, the owed answer is dropped");
		return;
	}
	if (framed_conn_answer(&s->conn, &tcp_carrier, s, true) < 0)
		blog(LOG_INFO, "tcp server stops: the owed answer could not be written");
}

/* In the instance thread, woken once the served connection's owed answer
 * can be taken: it goes out. */
void answer_due(void *data)
{
	tcp_server *s = (tcp_server *)data;
	if (current_connection(s) && framed_conn_answer(&s->conn, &tcp_carrier, s, false) < 0)
		handle_connection_error(s);
}

void candidate_read_done(tcp_server *s, tcp_candidate *c, gboolean ok, gsize n, GError *error);

tcp_candidate *candidate_of(tcp_server *s, GObject *source)
{
	for (tcp_candidate &c : s->candidates)
		if (c.connection &&
		    source == (GObject *)g_io_stream_get_input_stream(G_IO_STREAM(c.connection)))
			return &c;
	return nullptr;
}

/* Handles every whole frame the served connection has read, then reads on;
 * tears it down when a frame says so. */
void serve_frames(tcp_server *s)
{
	GSocketConnection *connection = current_connection(s);
	int r = 1;
	while (r > 0 && s->running && current_connection(s) == connection)
		r = framed_conn_next_frame(&s->conn, &tcp_carrier, s);
	if (r < 0) {
		handle_connection_error(s);
		return;
	}
	if (s->running && current_connection(s) == connection)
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
	GSocketConnection *connection = current_connection(s);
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
	g_input_stream_read_async(g_io_stream_get_input_stream(G_IO_STREAM(s->connection)), space,
				  s->conn.read_want, G_PRIORITY_DEFAULT, s->cancellable, on_read, s);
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
	drop_connection(s, &c->connection, &c->cancellable);
	if (c->own) {
		session_reply_release(c->own);
		bfree(c->own);
	}
	control_sender_release(&c->conn.sender);
	*c = {};
}

void candidate_read_next(tcp_server *s, tcp_candidate *c)
{
	uint8_t *space = framed_conn_read_space(&c->conn);
	g_input_stream_read_async(g_io_stream_get_input_stream(G_IO_STREAM(c->connection)), space,
				  c->conn.read_want, G_PRIORITY_DEFAULT, c->cancellable, on_read, s);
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
	return send_on(x->server, x->candidate->connection, bytes, length, type);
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
	g_mutex_lock(&s->mutex);
	g_mutex_lock(&s->cancel_mutex);
	s->connection = c->connection;
	s->cancellable = c->cancellable;
	s->torn = false;
	c->connection = nullptr;
	c->cancellable = nullptr;
	g_mutex_unlock(&s->cancel_mutex);
	g_mutex_unlock(&s->mutex);
	session_reply_release(c->own);
	bfree(c->own);
	*c = {};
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
		if (!c.connection && !slot)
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
	g_mutex_lock(&s->mutex);
	g_mutex_lock(&s->cancel_mutex);
	slot->connection = (GSocketConnection *)g_object_ref(connection);
	slot->cancellable = g_cancellable_new();
	g_mutex_unlock(&s->cancel_mutex);
	g_mutex_unlock(&s->mutex);
	g_socket_set_option(g_socket_connection_get_socket(connection), IPPROTO_TCP, TCP_NODELAY, 1,
			    nullptr);
	blog(LOG_INFO, "tcp connection from %s waits until it proves itself",
	     slot->conn.peer_address);
	candidate_read_next(s, slot);
}

gboolean candidate_check(gpointer data)
{
	tcp_server *s = (tcp_server *)data;
	if (!s->running)
		return G_SOURCE_REMOVE;
	int64_t now = framed_now();
	for (tcp_candidate &c : s->candidates) {
		if (c.connection && now - c.since >= candidate_seconds) {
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
	g_mutex_lock(&s->mutex);
	g_mutex_lock(&s->cancel_mutex);
	s->connection = (GSocketConnection *)g_object_ref(connection);
	s->cancellable = g_cancellable_new();
	s->torn = false;
	g_mutex_unlock(&s->cancel_mutex);
	g_mutex_unlock(&s->mutex);
	GSocket *socket = g_socket_connection_get_socket(connection);
	g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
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
	if (current_connection(s)) {
		if (framed_conn_check(&s->conn, framed_now()))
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

gboolean quit_loop(gpointer data)
{
	g_main_loop_quit(((tcp_server *)data)->main_loop);
	return G_SOURCE_REMOVE;
}

void tcp_server_instance_start(tcp_server *s)
{
	s->context = g_main_context_new();
	s->main_loop = g_main_loop_new(s->context, FALSE);
	s->running = true;
	s->thread = g_thread_new("tcp server thread", tcp_server_thread, s);
}

void tcp_server_instance_stop(tcp_server *s)
{
	if (!s->running)
		return;
	s->running = false;
	/* A sender blocked in a write holds the mutex: let it go first. */
	cancel_io(s);
	GSource *quit = g_idle_source_new();
	g_source_set_priority(quit, G_PRIORITY_HIGH);
	g_source_set_callback(quit, quit_loop, s, nullptr);
	g_source_attach(quit, s->context);
	g_source_unref(quit);
	g_thread_join(s->thread);
	s->thread = nullptr;
	g_main_loop_unref(s->main_loop);
	g_main_context_unref(s->context);
	s->main_loop = nullptr;
	s->context = nullptr;
}

} // namespace

int tcp_server_start(void)
{
	for (tcp_server &s : servers) {
		s.running = false;
		s.thread = nullptr;
		s.connection = nullptr;
		s.cancellable = nullptr;
		s.torn = false;
		s.service = nullptr;
		s.conn = {};
	}
	servers[0].conn.kind = "tcp";
	servers[1].conn.kind = "tcp";
	servers[1].over_sip = 1;
	if (!plugin_settings_get()->disable_local_server)
		tcp_server_instance_start(&servers[0]);
	tcp_server_instance_start(&servers[1]);
	return 0;
}

void tcp_server_stop(void)
{
	for (tcp_server &s : servers)
		tcp_server_instance_stop(&s);
}

int tcp_server_send(struct _GSocketConnection *connection, const uint8_t *bytes, uint32_t length,
		    uint8_t frame_type)
{
	if (!connection)
		return -1;
	for (tcp_server &s : servers) {
		if (!s.running)
			continue;
		int sent = send_on(&s, connection, bytes, length, frame_type);
		if (sent != -2)
			return sent;
	}
	return -1;
}

namespace {

/* Writes one frame on `connection` when it is the served one or a
 * candidate of this instance; -2 when it is neither. */
int send_on(tcp_server *sp, GSocketConnection *connection, const uint8_t *bytes, uint32_t length,
	    uint8_t frame_type)
{
	tcp_server &s = *sp;
	g_mutex_lock(&s.mutex);
	GCancellable *cancellable = nullptr;
	bool found = s.connection == connection;
	if (found)
		cancellable = s.cancellable;
	for (tcp_candidate &c : s.candidates) {
		if (!found && connection && c.connection == connection) {
			found = true;
			cancellable = c.cancellable;
		}
	}
	if (!found) {
		g_mutex_unlock(&s.mutex);
		return -2;
	}
	if (!cancellable) {
		g_mutex_unlock(&s.mutex);
		return -1;
	}
	uint32_t payload = length > RFC4571_MAX_TCP_PAYLOAD ? RFC4571_MAX_TCP_PAYLOAD : length;
	size_t header = rfc4571_frame_header(s.send_frame, payload, frame_type);
	if (payload)
		memcpy(s.send_frame + header, bytes, payload);
	gsize written = 0;
	GError *error = nullptr;
	GOutputStream *out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
	gboolean ok = g_output_stream_write_all(out, s.send_frame, header + payload, &written,
						cancellable, &error);
	if (!ok && written && connection == s.connection)
		s.torn = true;
	g_mutex_unlock(&s.mutex);
	if (!ok) {
		blog(LOG_WARNING, "fail to   : %s", error ? error->message : "");
		g_clear_error(&error);
		return -1;
	}
	return written == header + payload ? (int)payload : -1;
}

} // namespace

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
	g_mutex_lock(&s->cancel_mutex);
	GSocketConnection *connection = s->connection;
	g_mutex_unlock(&s->cancel_mutex);
	return connection;
}
