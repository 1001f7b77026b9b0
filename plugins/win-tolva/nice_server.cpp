/* nice_server: the players' protocols in rfc4571_frame frames over a
 * reliable ICE stream. Everything that touches the stream runs in the
 * instance thread: reads, the check timer, writes and their completions.
 * Other threads queue their frames on the stream's own bounded outgoing
 * queue (out_queue) and never wait for the peer; the instance writes the
 * queue as the peer reads it. A call that ends takes its stream back
 * through the instance thread. */
#include "nice_server.h"

#include "control.h"
#include "framed_conn.h"
#include "out_queue.h"
#include "rfc4571_frame.h"
#include "rtsp_client.h"

#include <gio/gio.h>
#include <obs-module.h>

#include <algorithm>
#include <atomic>
#include <string.h>
#include <vector>

namespace {

struct nice_server;

/* An answer owed when the instance stops is written within this, or not at
 * all: a peer that does not read never holds the stop. */
const unsigned stop_answer_ms = 2000;

/* A stream to let go, from another thread: it waits for the instance. */
struct nice_release {
	nice_server *instance;
	GMutex mutex;
	GCond cond;
	GIOStream *stream;
	GSource *source; /* its in-context step, until that runs */
	int result;      /* -1 pending; 1 done, 0 not done (the instance stopped) */
};

struct nice_server {
	uint32_t player;
	std::atomic<bool> running;
	struct framed_conn conn;
	GCancellable *write_cancellable;
	GCancellable *read_cancellable;
	/* Set under mutex by accept; only the instance thread clears it. */
	std::atomic<GIOStream *> stream;
	/* Under mutex: the stream is taken, senders may queue on it (the
	 * instance writes once it serves it). */
	bool open;
	GMainLoop *main_loop;
	GThread *thread;
	GMainContext *context;
	GMutex mutex; /* static: which stream is served; never held while waiting */
	struct out_queue out;
	bool wake_asked; /* under out.mutex: the instance is woken to write or end */
	/* Instance thread: what the write in flight carries. */
	bool writing;
	uint8_t write_buffer[NICE_SEND_BUFFER];
	/* The instance stops once the answers queued are written (instance thread). */
	bool stopping;
	/* A request taken from the reader waits for room for its answer, and
	 * the reading with it (instance thread). */
	bool frame_held;
	std::vector<nice_release *> pending; /* step not yet run; guarded by mutex */
	/* The reads and writes in flight, by the GIO stream they work on
	 * (only compared, never used) and the stream it belongs to: a
	 * cancelled one still completes later, in this thread. */
	std::vector<std::pair<GObject *, GIOStream *>> in_flight;
	/* Releases whose stream still has an operation in flight. */
	std::vector<nice_release *> releasing;
};

nice_server servers[2];

GSource *attach(nice_server *s, GSourceFunc func, gpointer data)
{
	GSource *source = g_idle_source_new();
	g_source_set_priority(source, G_PRIORITY_DEFAULT);
	g_source_set_callback(source, func, data, nullptr);
	g_source_attach(source, s->context);
	g_source_unref(source);
	return source;
}

void release_finish(nice_release *release, int result)
{
	g_mutex_lock(&release->mutex);
	release->result = result;
	g_cond_signal(&release->cond);
	g_mutex_unlock(&release->mutex);
}

void handle_connection_error(nice_server *s)
{
	blog(LOG_INFO, "nice server handle_connection_error");
	s->frame_held = false;
	s->writing = false;
	if (s->write_cancellable) {
		g_cancellable_cancel(s->write_cancellable);
		g_clear_object(&s->write_cancellable);
	}
	if (s->read_cancellable) {
		g_cancellable_cancel(s->read_cancellable);
		g_clear_object(&s->read_cancellable);
	}
	g_mutex_lock(&s->mutex);
	GIOStream *stream = s->stream.exchange(nullptr);
	s->open = false;
	g_mutex_unlock(&s->mutex);
	out_queue_clear(&s->out);
	if (stream) {
		g_io_stream_close(stream, nullptr, nullptr);
		g_object_unref(stream);
	}
	framed_conn_end(&s->conn);
	if (s->stopping)
		g_main_loop_quit(s->main_loop);
}

/* Ends the stream when its queue failed or its peer stopped reading, with
 * the one line that says so; true when it ended. */
bool end_if_stuck(nice_server *s)
{
	char why[sizeof(s->out.why)];
	char queued[96];
	g_mutex_lock(&s->out.mutex);
	bool end = s->open && out_queue_must_end(&s->out, g_get_monotonic_time());
	if (end) {
		snprintf(why, sizeof(why), "%s", s->out.why);
		out_queue_describe(&s->out, queued, sizeof(queued));
	}
	g_mutex_unlock(&s->out.mutex);
	if (!end)
		return false;
	framed_conn_log_end(&s->conn, why, queued);
	handle_connection_error(s);
	return true;
}

/* An operation on `source` has completed. */
void completed(nice_server *s, GObject *source)
{
	auto op = std::find_if(s->in_flight.begin(), s->in_flight.end(),
			       [&](const auto &op) { return op.first == source; });
	if (op != s->in_flight.end())
		s->in_flight.erase(op);
}

/* Wakes the releases whose stream has no operation in flight any more. */
void finish_releases(nice_server *s)
{
	for (auto it = s->releasing.begin(); it != s->releasing.end();) {
		nice_release *release = *it;
		if (std::any_of(s->in_flight.begin(), s->in_flight.end(),
				[&](const auto &op) { return op.second == release->stream; })) {
			++it;
			continue;
		}
		it = s->releasing.erase(it);
		release_finish(release, 1);
	}
}

gboolean releases_step(gpointer data)
{
	finish_releases((nice_server *)data);
	return G_SOURCE_REMOVE;
}

/* From an operation's callback: GIO drops its own reference to the stream
 * only after the callback has returned, so the releases are looked at in
 * the next step. */
void releases_after(nice_server *s)
{
	if (!s->releasing.empty())
		attach(s, releases_step, s);
}

/* A request's answer (up to 16 KB; more is rare) fits what is free. */
bool room_for_answer(nice_server *s)
{
	g_mutex_lock(&s->out.mutex);
	bool room = OUT_QUEUE_LIMIT - out_queue_pending(&s->out) >= 16384;
	g_mutex_unlock(&s->out.mutex);
	return room;
}

void take_frames(nice_server *s);
void on_written(GObject *source, GAsyncResult *result, gpointer data);

/* In the instance thread: writes the front of the queue when no write is
 * in flight. A write takes what the stream has room for, so each byte the
 * peer reads counts as progress of the queue. */
void write_next(nice_server *s)
{
	if (s->writing || !s->stream || !s->write_cancellable)
		return;
	g_mutex_lock(&s->out.mutex);
	size_t n = std::min(out_queue_pending(&s->out), sizeof(s->write_buffer));
	if (n)
		memcpy(s->write_buffer, out_queue_front(&s->out), n);
	g_mutex_unlock(&s->out.mutex);
	if (!n)
		return;
	s->writing = true;
	GOutputStream *out = g_io_stream_get_output_stream(s->stream);
	s->in_flight.emplace_back((GObject *)out, s->stream);
	g_output_stream_write_async(out, s->write_buffer, n, G_PRIORITY_DEFAULT,
				    s->write_cancellable, on_written, s);
}

void written(nice_server *s, GObject *source, GAsyncResult *result)
{
	GError *error = nullptr;
	gssize wrote = g_output_stream_write_finish(G_OUTPUT_STREAM(source), result, &error);
	bool ok = wrote > 0;
	size_t n = ok ? (size_t)wrote : 0;
	if (!s->stream || source != (GObject *)g_io_stream_get_output_stream(s->stream)) {
		/* The stream was torn down. */
		g_clear_error(&error);
		return;
	}
	s->writing = false;
	if (!ok) {
		blog(LOG_INFO, "write_on_nice_stream_asyn fail");
		if (error)
			blog(LOG_WARNING, "%s", error->message);
		g_clear_error(&error);
		handle_connection_error(s);
		return;
	}
	g_mutex_lock(&s->out.mutex);
	bool key_frame = out_queue_taken(&s->out, n);
	bool drained = !out_queue_pending(&s->out);
	g_mutex_unlock(&s->out.mutex);
	if (key_frame)
		control_request_key_frame();
	if (drained && s->stopping) {
		handle_connection_error(s); /* the answers are out: the stop goes on */
		return;
	}
	write_next(s);
	if (s->frame_held && room_for_answer(s))
		take_frames(s);
}

void on_written(GObject *source, GAsyncResult *result, gpointer data)
{
	nice_server *s = (nice_server *)data;
	completed(s, source);
	written(s, source, result);
	releases_after(s);
}

gboolean wake_step(gpointer data)
{
	nice_server *s = (nice_server *)data;
	g_mutex_lock(&s->out.mutex);
	s->wake_asked = false;
	g_mutex_unlock(&s->out.mutex);
	if (!end_if_stuck(s))
		write_next(s);
	return G_SOURCE_REMOVE;
}

/* Queues one frame. With `media`, dropped for a peer that does not keep up
 * (0); -1 when it does not fit a frame or the stream's queue (which then
 * fails, and the stream ends), else 0. From any thread: the instance is
 * woken to write it. */
int queue_frame(nice_server *s, const uint8_t *bytes, uint32_t length, uint8_t type, bool media)
{
	if ((size_t)RFC4571_HEADER + length > NICE_SEND_BUFFER - 1) {
		blog(LOG_INFO, "sendbuf is full, discard");
		return -1;
	}
	uint8_t head[RFC4571_HEADER];
	size_t head_len = rfc4571_frame_header(head, length, type);
	out_queue_result r = out_queue_push(&s->out, head, head_len, bytes, length, media);
	if (!s->wake_asked && (r == OUT_QUEUED || s->out.failed)) {
		s->wake_asked = true;
		attach(s, wake_step, s);
	}
	return r == OUT_REFUSED ? -1 : 0;
}

/* Queues a frame from the instance thread. */
int nice_stream_send(nice_server *s, const uint8_t *bytes, uint32_t length, uint8_t type)
{
	if (!s->stream || !s->write_cancellable)
		return -1;
	g_mutex_lock(&s->out.mutex);
	int r = queue_frame(s, bytes, length, type, false);
	g_mutex_unlock(&s->out.mutex);
	return r;
}

gboolean release_step(gpointer data)
{
	nice_release *release = (nice_release *)data;
	nice_server *s = release->instance;
	g_mutex_lock(&s->mutex);
	std::erase(s->pending, release);
	g_mutex_unlock(&s->mutex);
	blog(LOG_DEBUG, "nice server lets a stream go");
	if (s->stream == release->stream)
		handle_connection_error(s);
	/* Its cancelled read and write complete later: until they have, GIO
	 * still works on the stream here. */
	s->releasing.push_back(release);
	finish_releases(s);
	return G_SOURCE_REMOVE;
}

rtsp_client *new_rtsp_client(void *ctx)
{
	return rtsp_client_new_nice(((nice_server *)ctx)->stream);
}

/* The replies go straight into the queue: the instance thread must not
 * wait for itself. After a TEARDOWN the reply goes out and the client is
 * closed by the frame dispatch. */
int flush_rtsp(void *ctx)
{
	nice_server *s = (nice_server *)ctx;
	uint8_t text[8192];
	uint32_t n = rtsp_client_take_reply(s->conn.rtsp_client, text, sizeof(text));
	if (n && nice_stream_send(s, text, n, FRAME_TYPE_RTSP) < 0)
		return -1;
	n = rtsp_client_take_body(s->conn.rtsp_client, text, sizeof(text));
	if (n && nice_stream_send(s, text, n, FRAME_TYPE_RTSP) < 0)
		return -1;
	return 0;
}

int send_frame(void *ctx, const uint8_t *bytes, uint32_t length, uint8_t type)
{
	return nice_stream_send((nice_server *)ctx, bytes, length, type);
}

const framed_carrier nice_carrier = {new_rtsp_client, flush_rtsp, send_frame};

/* In the instance thread, once the stream's owed answer can be taken (with
 * `wait`: once its work is done): it is queued. */
void answer_due(nice_server *s, bool wait)
{
	if (!s->stream || !s->write_cancellable)
		return;
	if (framed_conn_answer(&s->conn, &nice_carrier, s, wait) < 0)
		handle_connection_error(s);
}

void answer_woken(void *data)
{
	answer_due((nice_server *)data, false);
}

void read_next(nice_server *s);

/* Hands over every whole frame read, then reads on. A request (HTTP or
 * RTSP, which are answered) waits while the queue lacks room for its
 * answer, and the reading with it, until a write makes room: a client that
 * asks faster than it reads the answers is held up in its stream, not
 * refused an answer and ended (one that reads nothing is ended by its
 * check). Control frames are never held but behind such a request, in
 * their order. */
void take_frames(nice_server *s)
{
	GIOStream *stream = s->stream;
	int r = 0;
	while (s->running && s->stream == stream) {
		if (!s->frame_held) {
			r = framed_conn_take_frame(&s->conn);
			if (r <= 0)
				break;
			s->frame_held = true;
		}
		uint8_t type = rfc4571_reader_type(&s->conn.reader);
		if ((type == FRAME_TYPE_HTTP || type == FRAME_TYPE_RTSP) && !room_for_answer(s))
			return; /* written() takes it up */
		s->frame_held = false;
		r = framed_conn_hand_over(&s->conn, &nice_carrier, s);
		if (r < 0)
			break;
	}
	if (r < 0) {
		end_if_stuck(s);
		if (s->stream == stream)
			handle_connection_error(s);
		return;
	}
	if (s->running && s->stream == stream)
		read_next(s);
}

void read_done(nice_server *s, GObject *source, GAsyncResult *result)
{
	GError *error = nullptr;
	gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
	GIOStream *stream = s->stream;
	if (!stream || source != (GObject *)g_io_stream_get_input_stream(stream) || !s->running) {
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
	take_frames(s);
}

void on_read(GObject *source, GAsyncResult *result, gpointer data)
{
	nice_server *s = (nice_server *)data;
	completed(s, source);
	read_done(s, source, result);
	releases_after(s);
}

/* Reads what the stream has, as much as the reader has room for. */
void read_next(nice_server *s)
{
	uint8_t *space = framed_conn_read_space(&s->conn);
	GInputStream *in = g_io_stream_get_input_stream(s->stream);
	s->in_flight.emplace_back((GObject *)in, s->stream);
	g_input_stream_read_async(in, space, s->conn.read_want, G_PRIORITY_DEFAULT,
				  s->read_cancellable, on_read, s);
}

gboolean nice_server_on_stream(gpointer data)
{
	nice_server *s = (nice_server *)data;
	blog(LOG_INFO, "Received Connection from client!");
	if (!s->stream || !s->running)
		return G_SOURCE_REMOVE;
	s->conn.last_activity = framed_now();
	rfc4571_reader_reset(&s->conn.reader);
	s->frame_held = false;
	s->writing = false;
	s->write_cancellable = g_cancellable_new();
	s->read_cancellable = g_cancellable_new();
	read_next(s);
	/* What senders queued since the stream was taken. */
	write_next(s);
	return G_SOURCE_REMOVE;
}

/* The checks run whatever the stream owes: a peer that stopped reading,
 * expiry, a revoked pairing, a failed RTSP client, idleness. */
gboolean nice_check_connection(gpointer data)
{
	nice_server *s = (nice_server *)data;
	if (!s->running)
		return G_SOURCE_REMOVE;
	/* A stream counts once it is served (its arrival has been handled). */
	if (!s->stream || !s->read_cancellable || end_if_stuck(s))
		return G_SOURCE_CONTINUE;
	if (framed_conn_check(&s->conn, framed_now(), true))
		handle_connection_error(s);
	return G_SOURCE_CONTINUE;
}

gpointer nice_server_thread(gpointer data)
{
	nice_server *s = (nice_server *)data;
	g_main_context_push_thread_default(s->context);
	GSource *timer = g_timeout_source_new(500);
	g_source_set_name(timer, "nice check connection timer");
	g_source_set_callback(timer, nice_check_connection, s, nullptr);
	g_source_attach(timer, s->context);
	g_source_unref(timer);
	g_main_loop_run(s->main_loop);
	blog(LOG_DEBUG, "nice server exit");
	g_main_context_pop_thread_default(s->context);
	return nullptr;
}

/* The owed answer was not written in time: the stop goes on without it. */
gboolean stop_answer_late(gpointer data)
{
	nice_server *s = (nice_server *)data;
	blog(LOG_INFO, "nice server stops: the owed answer was not written in time");
	if (s->stream)
		handle_connection_error(s);
	g_main_loop_quit(s->main_loop);
	return G_SOURCE_REMOVE;
}

/* Stopping: an answer the served stream owes is queued first, waiting for
 * its work; the stream is torn down once the answers queued are written,
 * or after stop_answer_ms, before the loop ends. */
gboolean stop_step(gpointer data)
{
	nice_server *s = (nice_server *)data;
	s->stopping = true;
	if (s->stream && s->write_cancellable)
		answer_due(s, true);
	g_mutex_lock(&s->out.mutex);
	bool answers = s->stream && !s->out.failed && s->out.answers;
	g_mutex_unlock(&s->out.mutex);
	if (answers) {
		blog(LOG_DEBUG, "nice server stops once the owed answer is written");
		GSource *late = g_timeout_source_new(stop_answer_ms);
		g_source_set_callback(late, stop_answer_late, s, nullptr);
		g_source_attach(late, s->context);
		g_source_unref(late);
		return G_SOURCE_REMOVE;
	}
	if (s->stream)
		handle_connection_error(s);
	g_main_loop_quit(s->main_loop);
	return G_SOURCE_REMOVE;
}

void nice_server_instance_stop_begin(nice_server *s)
{
	g_mutex_lock(&s->mutex);
	bool running = s->running;
	s->running = false; /* no release is scheduled from now on */
	g_mutex_unlock(&s->mutex);
	if (running)
		attach(s, stop_step, s);
}

void nice_server_instance_stop_end(nice_server *s)
{
	if (!s->thread)
		return;
	g_thread_join(s->thread);
	s->thread = nullptr;
	/* Releases scheduled too late for the loop fail. */
	g_mutex_lock(&s->mutex);
	for (nice_release *release : s->pending) {
		g_source_destroy(release->source);
		release_finish(release, 0);
	}
	s->pending.clear();
	s->open = false;
	g_mutex_unlock(&s->mutex);
	/* The loop has ended: what was in flight never completes. */
	for (nice_release *release : s->releasing)
		release_finish(release, 0);
	s->releasing.clear();
	s->in_flight.clear();
	out_queue_clear(&s->out);
	g_main_loop_unref(s->main_loop);
	s->main_loop = nullptr;
	g_main_context_unref(s->context);
	s->context = nullptr;
}

/* The instance of `stream` with its queue locked, when it serves it. */
nice_server *lock_serving(GIOStream *stream)
{
	for (nice_server &s : servers) {
		g_mutex_lock(&s.mutex);
		if (s.running && s.open && s.stream == stream) {
			g_mutex_lock(&s.out.mutex);
			g_mutex_unlock(&s.mutex);
			return &s;
		}
		g_mutex_unlock(&s.mutex);
	}
	return nullptr;
}

int send_from_outside(GIOStream *stream, const uint8_t *bytes, uint32_t length, uint8_t type,
		      bool media)
{
	if (!stream)
		return -1;
	if (length >= 65535)
		length = NICE_MAX_PAYLOAD;
	nice_server *s = lock_serving(stream);
	if (!s)
		return -1;
	int r = queue_frame(s, bytes, length, type, media);
	g_mutex_unlock(&s->out.mutex);
	return r < 0 ? -1 : (int)length;
}

} // namespace

int nice_server_start(void)
{
	static gsize queues_ready = 0;
	if (g_once_init_enter(&queues_ready)) {
		for (nice_server &s : servers)
			out_queue_init(&s.out);
		g_once_init_leave(&queues_ready, 1);
	}
	for (uint32_t i = 0; i < 2; i++) {
		nice_server &s = servers[i];
		s.player = i;
		s.conn = {};
		s.conn.kind = "nice";
		s.conn.player = i;
		s.write_cancellable = nullptr;
		s.read_cancellable = nullptr;
		s.stream = nullptr;
		s.open = false;
		s.wake_asked = false;
		s.writing = false;
		s.stopping = false;
		s.frame_held = false;
		s.pending.clear();
		s.releasing.clear();
		s.in_flight.clear();
		out_queue_clear(&s.out);
		s.context = g_main_context_new();
		owed_answer_init(&s.conn.owed, s.context, answer_woken, &s);
		s.main_loop = g_main_loop_new(s.context, FALSE);
		s.running = true;
		s.thread = g_thread_new("nice server thread", nice_server_thread, &s);
	}
	return 0;
}

void nice_server_stop_begin(void)
{
	for (nice_server &s : servers)
		nice_server_instance_stop_begin(&s);
}

void nice_server_stop_end(void)
{
	for (nice_server &s : servers)
		nice_server_instance_stop_end(&s);
}

void nice_server_stop(void)
{
	nice_server_stop_begin();
	nice_server_stop_end();
}

struct _GMainContext *nice_server_get_context(uint32_t player)
{
	return player < 2 ? servers[player].context : nullptr;
}

int nice_server_accept_stream(struct _GIOStream *stream, uint32_t player)
{
	if (!stream || player >= 2)
		return 0;
	nice_server *s = &servers[player];
	g_mutex_lock(&s->mutex);
	if (s->stream || !s->running) {
		g_mutex_unlock(&s->mutex);
		return 0;
	}
	s->stream = (GIOStream *)g_object_ref(stream);
	s->open = true;
	attach(s, nice_server_on_stream, s);
	g_mutex_unlock(&s->mutex);
	return 1;
}

bool nice_server_is_connected(uint32_t player)
{
	if (player >= 2)
		return false;
	g_mutex_lock(&servers[player].mutex);
	bool connected = servers[player].stream != nullptr;
	g_mutex_unlock(&servers[player].mutex);
	return connected;
}

int nice_server_send(struct _GIOStream *stream, const uint8_t *bytes, uint32_t length,
		     uint8_t frame_type)
{
	return send_from_outside(stream, bytes, length, frame_type, false);
}

int nice_server_send_media(struct _GIOStream *stream, const uint8_t *bytes, uint32_t length)
{
	return send_from_outside(stream, bytes, length, FRAME_TYPE_RTSP, true);
}

void nice_server_release_stream(struct _GIOStream *stream, uint32_t player)
{
	if (!stream || player >= 2)
		return;
	nice_server &instance = servers[player];
	if (instance.running && instance.context && g_main_context_is_owner(instance.context)) {
		/* Asked from the instance's own thread: it tears the stream
		 * down, and cannot wait for itself. */
		if (instance.stream == stream)
			handle_connection_error(&instance);
		return;
	}
	/* The stream may be gone from the instance already, its cancelled
	 * operations not yet complete: the instance's step waits for them. */
	nice_release release = {};
	release.result = -1;
	release.stream = stream;
	g_mutex_init(&release.mutex);
	g_cond_init(&release.cond);
	g_mutex_lock(&instance.mutex);
	bool scheduled = instance.running;
	if (scheduled) {
		release.instance = &instance;
		release.source = attach(&instance, release_step, &release);
		instance.pending.push_back(&release);
	}
	g_mutex_unlock(&instance.mutex);
	if (scheduled) {
		g_mutex_lock(&release.mutex);
		while (release.result == -1)
			g_cond_wait(&release.cond, &release.mutex);
		g_mutex_unlock(&release.mutex);
	}
	g_cond_clear(&release.cond);
	g_mutex_clear(&release.mutex);
}
