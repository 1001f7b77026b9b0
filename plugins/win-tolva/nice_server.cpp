/* nice_server: the players' protocols in rfc4571_frame frames over a
 * reliable ICE stream. Everything that touches the stream runs in the
 * instance thread: reads, the check timer, appends to the send buffer and
 * write completions. Other threads pass their frames in and wait until the
 * frame is written; a call that ends takes its stream back the same way. */
#include "nice_server.h"

#include "framed_conn.h"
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

/* One cross-thread send, on the sender's stack. */
struct nice_sender {
	nice_server *instance;
	GMutex mutex;
	GCond cond;
	uint32_t position; /* of its frame in the send buffer */
	const uint8_t *bytes;
	uint32_t length;
	uint8_t type;
	GIOStream *release; /* set: lets this stream go instead of sending */
	GSource *source; /* its in-context step, until that runs */
	int result; /* -1 pending; else the bytes written, 0 on failure */
};

struct nice_server {
	uint32_t player;
	std::atomic<bool> running;
	struct framed_conn conn;
	GCancellable *write_cancellable;
	GCancellable *read_cancellable;
	/* Set under mutex by accept; only the instance thread clears it. */
	std::atomic<GIOStream *> stream;
	GMainLoop *main_loop;
	GThread *thread;
	GMainContext *context;
	GMutex mutex; /* static, usable without init */
	uint8_t send_buffer[NICE_SEND_BUFFER];
	uint32_t send_read;
	uint32_t send_write;
	/* The end of an owed answer in the send buffer, until it is written
	 * (0: none): the stream is not torn down by its check meanwhile. */
	uint32_t answer_end;
	/* The instance stops once the owed answer is written (instance thread). */
	bool stopping;
	/* A request taken from the reader waits for room for its answer, and
	 * the reading with it (instance thread). */
	bool frame_held;
	std::vector<nice_sender *> waiting; /* frame in the buffer, not yet written */
	std::vector<nice_sender *> pending; /* step not yet run; guarded by mutex */
	/* The reads and writes in flight, by the GIO stream they work on
	 * (only compared, never used) and the stream it belongs to: a
	 * cancelled one still completes later, in this thread. */
	std::vector<std::pair<GObject *, GIOStream *>> in_flight;
	/* Releases whose stream still has an operation in flight. */
	std::vector<nice_sender *> releasing;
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

void sender_finish(nice_sender *sender, int result)
{
	g_mutex_lock(&sender->mutex);
	sender->result = result;
	g_cond_signal(&sender->cond);
	g_mutex_unlock(&sender->mutex);
}

void handle_connection_error(nice_server *s)
{
	blog(LOG_INFO, "nice server handle_connection_error");
	s->send_read = s->send_write = s->answer_end = 0;
	s->frame_held = false;
	for (nice_sender *sender : s->waiting)
		sender_finish(sender, 0);
	s->waiting.clear();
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
	g_mutex_unlock(&s->mutex);
	if (stream) {
		g_io_stream_close(stream, nullptr, nullptr);
		g_object_unref(stream);
	}
	framed_conn_end(&s->conn);
	if (s->stopping)
		g_main_loop_quit(s->main_loop);
}

void write_next(nice_server *s);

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
		nice_sender *release = *it;
		if (std::any_of(s->in_flight.begin(), s->in_flight.end(),
				[&](const auto &op) { return op.second == release->release; })) {
			++it;
			continue;
		}
		it = s->releasing.erase(it);
		sender_finish(release, 1);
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
bool room_for_answer(const nice_server *s)
{
	return NICE_SEND_BUFFER - 1 - s->send_write >= 16384;
}

void take_frames(nice_server *s);

void written(nice_server *s, GObject *source, GAsyncResult *result)
{
	gsize n = 0;
	GError *error = nullptr;
	gboolean ok = g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, &n, &error);
	if (!s->stream || source != (GObject *)g_io_stream_get_output_stream(s->stream)) {
		/* The stream was torn down and its senders woken. */
		g_clear_error(&error);
		return;
	}
	/* A write ends only when its whole frame is on the stream (or fails):
	 * wake the senders of that frame. */
	for (auto it = s->waiting.begin(); it != s->waiting.end();) {
		if ((*it)->position == s->send_read) {
			sender_finish(*it, ok ? (int)n : 0);
			it = s->waiting.erase(it);
		} else {
			++it;
		}
	}
	if (!ok || n == 0) {
		blog(LOG_INFO, "write_on_nice_stream_asyn fail");
		if (error)
			blog(LOG_WARNING, "%s", error->message);
		g_clear_error(&error);
		handle_connection_error(s);
		return;
	}
	s->send_read += (uint32_t)n;
	if (s->answer_end && s->send_read >= s->answer_end) {
		s->answer_end = 0;
		if (s->stopping) {
			handle_connection_error(s); /* the answer is out: the stop goes on */
			return;
		}
	}
	if (s->send_read == s->send_write) {
		s->send_read = s->send_write = 0;
	} else {
		/* Nothing is in flight now: move the queued frames to the start,
		 * so steady senders never creep to the buffer's end and get
		 * refused. */
		uint32_t done = s->send_read;
		memmove(s->send_buffer, s->send_buffer + done, s->send_write - done);
		for (nice_sender *sender : s->waiting)
			sender->position -= done;
		if (s->answer_end)
			s->answer_end -= done;
		s->send_write -= done;
		s->send_read = 0;
		write_next(s);
	}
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

void write_next(nice_server *s)
{
	const uint8_t *frame = s->send_buffer + s->send_read;
	size_t length = (((size_t)frame[0] << 8) | frame[1]) + 2;
	GOutputStream *out = g_io_stream_get_output_stream(s->stream);
	s->in_flight.emplace_back((GObject *)out, s->stream);
	g_output_stream_write_all_async(out, frame, length,
					G_PRIORITY_DEFAULT, s->write_cancellable, on_written, s);
}

/* Appends a frame to the send buffer, in the instance thread. */
int nice_stream_send(nice_server *s, const uint8_t *bytes, uint32_t length, uint8_t type)
{
	if (!s->stream || !s->write_cancellable)
		return -1;
	if ((size_t)s->send_write + RFC4571_HEADER + length > NICE_SEND_BUFFER - 1) {
		blog(LOG_INFO, "sendbuf is full, discard");
		return -1;
	}
	bool idle = s->send_read == s->send_write;
	uint8_t *frame = s->send_buffer + s->send_write;
	size_t header = rfc4571_frame_header(frame, length, type);
	if (length)
		memcpy(frame + header, bytes, length);
	s->send_write += (uint32_t)(header + length);
	if (idle)
		write_next(s);
	return 0;
}

gboolean sender_step(gpointer data)
{
	nice_sender *sender = (nice_sender *)data;
	nice_server *s = sender->instance;
	g_mutex_lock(&s->mutex);
	std::erase(s->pending, sender);
	g_mutex_unlock(&s->mutex);
	if (sender->release) {
		blog(LOG_DEBUG, "nice server lets a stream go");
		if (s->stream == sender->release)
			handle_connection_error(s);
		/* Its cancelled read and write complete later: until they
		 * have, GIO still works on the stream here. */
		s->releasing.push_back(sender);
		finish_releases(s);
		return G_SOURCE_REMOVE;
	}
	sender->position = s->send_write;
	if (nice_stream_send(s, sender->bytes, sender->length, sender->type) == 0)
		s->waiting.push_back(sender);
	else
		sender_finish(sender, 0);
	return G_SOURCE_REMOVE;
}

rtsp_client *new_rtsp_client(void *ctx)
{
	return rtsp_client_new_nice(((nice_server *)ctx)->stream);
}

/* The replies go straight into the send buffer: the instance thread must
 * not wait for itself. After a TEARDOWN the reply goes out and the client is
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
 * `wait`: once its work is done): it goes into the send buffer, and the
 * check leaves the stream alone until it is written. */
void answer_due(nice_server *s, bool wait)
{
	if (!s->stream || !s->write_cancellable)
		return;
	uint32_t before = s->send_write;
	if (framed_conn_answer(&s->conn, &nice_carrier, s, wait) < 0) {
		handle_connection_error(s);
		return;
	}
	if (s->send_write != before)
		s->answer_end = s->send_write;
}

void answer_woken(void *data)
{
	answer_due((nice_server *)data, false);
}

void read_next(nice_server *s);

/* Hands over every whole frame read, then reads on. A request (HTTP or
 * RTSP, which are answered) waits while the send buffer lacks room for its
 * answer, and the reading with it, until a write makes room: a client that
 * asks faster than it reads the answers is held up in its stream, not
 * refused an answer and ended. Control frames are never held but behind
 * such a request, in their order. */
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
	s->send_read = s->send_write = 0;
	s->frame_held = false;
	s->write_cancellable = g_cancellable_new();
	s->read_cancellable = g_cancellable_new();
	read_next(s);
	return G_SOURCE_REMOVE;
}

gboolean nice_check_connection(gpointer data)
{
	nice_server *s = (nice_server *)data;
	if (!s->running)
		return G_SOURCE_REMOVE;
	/* A stream counts once it is served (its arrival has been handled);
	 * an owed answer is written before it is looked at. */
	if (s->stream && s->answer_end) {
		blog(LOG_DEBUG, "nice server: an answer is being written, the check waits");
		return G_SOURCE_CONTINUE;
	}
	if (s->stream && s->read_cancellable && framed_conn_check(&s->conn, framed_now()))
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

/* Stopping: an answer the served stream owes goes out first, waiting for
 * its work; the held stream is torn down (waking its senders) once it is
 * written, or after stop_answer_ms, before the loop ends. */
gboolean stop_step(gpointer data)
{
	nice_server *s = (nice_server *)data;
	s->stopping = true;
	if (s->stream && s->write_cancellable)
		answer_due(s, true);
	if (s->stream && s->answer_end) {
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

void nice_server_instance_stop(nice_server *s)
{
	g_mutex_lock(&s->mutex);
	bool running = s->running;
	s->running = false; /* no sender schedules a frame from now on */
	g_mutex_unlock(&s->mutex);
	if (!running)
		return;
	attach(s, stop_step, s);
	g_thread_join(s->thread);
	s->thread = nullptr;
	/* Frames scheduled too late for the loop: their senders fail. */
	g_mutex_lock(&s->mutex);
	for (nice_sender *sender : s->pending) {
		g_source_destroy(sender->source);
		sender_finish(sender, 0);
	}
	s->pending.clear();
	g_mutex_unlock(&s->mutex);
	/* The loop has ended: what was in flight never completes. */
	for (nice_sender *release : s->releasing)
		sender_finish(release, 0);
	s->releasing.clear();
	s->in_flight.clear();
	g_main_loop_unref(s->main_loop);
	s->main_loop = nullptr;
	g_main_context_unref(s->context);
	s->context = nullptr;
}

} // namespace

int nice_server_start(void)
{
	for (uint32_t i = 0; i < 2; i++) {
		nice_server &s = servers[i];
		s.player = i;
		s.conn = {};
		s.conn.kind = "nice";
		s.conn.player = i;
		s.write_cancellable = nullptr;
		s.read_cancellable = nullptr;
		s.stream = nullptr;
		s.send_read = s.send_write = s.answer_end = 0;
		s.stopping = false;
		s.frame_held = false;
		s.waiting.clear();
		s.pending.clear();
		s.releasing.clear();
		s.in_flight.clear();
		s.context = g_main_context_new();
		owed_answer_init(&s.conn.owed, s.context, answer_woken, &s);
		s.main_loop = g_main_loop_new(s.context, FALSE);
		s.running = true;
		s.thread = g_thread_new("nice server thread", nice_server_thread, &s);
	}
	return 0;
}

void nice_server_stop(void)
{
	for (nice_server &s : servers)
		nice_server_instance_stop(&s);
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

/* Runs the sender's step in the thread of the first instance that `serves`
 * (checked under its lock) and waits for its result; -1 when none does or
 * the caller is that instance's own thread. */
template <class Serves> int run_in_instance(nice_sender &sender, Serves serves)
{
	sender.result = -1;
	g_mutex_init(&sender.mutex);
	g_cond_init(&sender.cond);
	bool scheduled = false;
	for (nice_server &s : servers) {
		g_mutex_lock(&s.mutex);
		if (s.running && serves(s) && !g_main_context_is_owner(s.context)) {
			sender.instance = &s;
			sender.source = attach(&s, sender_step, &sender);
			s.pending.push_back(&sender);
			scheduled = true;
		}
		g_mutex_unlock(&s.mutex);
		if (scheduled)
			break;
	}
	if (scheduled) {
		g_mutex_lock(&sender.mutex);
		while (sender.result == -1)
			g_cond_wait(&sender.cond, &sender.mutex);
		g_mutex_unlock(&sender.mutex);
	}
	g_cond_clear(&sender.cond);
	g_mutex_clear(&sender.mutex);
	return scheduled ? sender.result : -1;
}

int nice_server_send(struct _GIOStream *stream, const uint8_t *bytes, uint32_t length,
		     uint8_t frame_type)
{
	if (!stream)
		return -1;
	if (length >= 65535)
		length = NICE_MAX_PAYLOAD;
	nice_sender sender = {};
	sender.bytes = bytes;
	sender.length = length;
	sender.type = frame_type;
	return run_in_instance(sender, [&](nice_server &s) { return s.stream == stream; }) ==
			       (int)length + RFC4571_HEADER
		       ? (int)length
		       : -1;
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
	nice_sender sender = {};
	sender.release = stream;
	run_in_instance(sender, [&](nice_server &s) { return &s == &instance; });
}
