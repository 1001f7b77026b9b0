/*
 * Turns the rfc4571_frame frames read on one connection into work. The carrier loops over
 * framed_conn_read_space, framed_conn_read_done and framed_conn_next_frame (or its two halves).
 * The first frame allocates the client session. RTSP frames then go to an RTSP client made on
 * demand, HTTP frames to the session's request buffer and owed answer, and control frames to the
 * player's control slot. Replies leave only through the carrier's send and flush_rtsp. A timer
 * calls framed_conn_check, and framed_conn_end releases all of it so the struct can serve again.
 */
#include "framed_conn.h"

#include "client_session.h"
#include "control.h"
#include "http_command.h"
#include "http_session.h"
#include "idle_duties.h"
#include "owed_answer.h"
#include "process_cleanup.h"
#include "rfc4571_frame.h"
#include "rtsp_client.h"

#include <obs-module.h>

#include <string.h>
#include <time.h>

// framed_conn_check compares with >=: a connection last active at 100 is closed at 111.
#define FRAMED_IDLE_SECONDS 11

// Whole seconds; last_activity and the `now` given to framed_conn_check must both come from this
// clock.
int64_t framed_now(void)
{
	return (int64_t)time(nullptr);
}

void framed_conn_close_rtsp(struct framed_conn *c)
{
	if (!c->rtsp_client)
		return;
	// The client pointer is cleared right after closing, so a second call does nothing; a status
	// is reported only for player 0 with a session and a nonzero played time.
	int played = rtsp_client_close(c->rtsp_client);
	c->rtsp_client = nullptr;
	if (c->player == 0 && c->session && played)
		report_session_status(c->session, false, played);
}

static int dispatch_rtsp(struct framed_conn *c, const struct framed_carrier *carrier, void *ctx,
			 const uint8_t *payload, uint32_t length)
{
	if (!c->session->paired) {
		blog(LOG_INFO, "not paired ,can't start rtsp connection");
		return -1;
	}
	// The first RTSP frame makes the client; only player 0 reports the start of its session.
	if (!c->rtsp_client) {
		c->rtsp_client = carrier->new_rtsp_client(ctx);
		if (!c->rtsp_client)
			return -1;
		rtsp_client_follow_session(c->rtsp_client, c->session, true);
		if (c->player == 0)
			report_session_status(c->session, true, 0);
	} else {
		rtsp_client_follow_session(c->rtsp_client, c->session, false);
	}
	if (rtsp_handle_command(c->rtsp_client, payload, length) < 0)
		return -1;
	// A negative flush result is passed up and tears the connection down.
	int flushed = carrier->flush_rtsp(ctx);
	/* After a TEARDOWN its reply went out; then the client ends. */
	if (c->rtsp_client && rtsp_client_is_closed(c->rtsp_client))
		framed_conn_close_rtsp(c);
	return flushed;
}

static int send_reply(struct client_session *s, const struct framed_carrier *carrier, void *ctx)
{
	// A reply length of 0 means nothing is sent.
	if (!s->reply_len)
		return 0;
	int sent;
	if (s->reply_heap) {
		sent = carrier->send(ctx, s->reply_heap, s->reply_len, FRAME_TYPE_HTTP);
		// The heap reply is freed whether or not the send worked, so it never goes out twice.
		bfree(s->reply_heap);
		s->reply_heap = nullptr;
		s->reply_cap = 0;
	} else {
		sent = carrier->send(ctx, (const uint8_t *)s->reply_inline, s->reply_len,
				     FRAME_TYPE_HTTP);
	}
	return sent < 0 ? -1 : 0;
}

static int dispatch_http(struct framed_conn *c, const struct framed_carrier *carrier, void *ctx,
			 const uint8_t *payload, uint32_t length)
{
	// An HTTP frame ends any RTSP client the connection had.
	framed_conn_close_rtsp(c);
	struct client_session *s = c->session;
	/* An owed answer goes first: the client gets its answers in the order
	 * of its requests. */
	if (framed_conn_answer(c, carrier, ctx, true) < 0)
		return -1;
	// Zeroing first clears whatever a longer earlier request left behind.
	memset(s->request, 0, sizeof(s->request));
	memcpy(s->request, payload, length);
	s->request_len = length;
	memcpy(s->peer_address, c->peer_address, sizeof(s->peer_address));
	owed_answer_handle(&c->owed, s, nullptr, 0);
	return send_reply(s, carrier, ctx);
}

int framed_conn_answer(struct framed_conn *c, const struct framed_carrier *carrier, void *ctx,
		       bool wait)
{
	struct client_session *s = owed_answer_take(&c->owed, wait);
	// NULL when nothing is owed or, without `wait`, the answer is not ready yet; that is not an
	// error.
	if (!s)
		return 0;
	/* The client waited for the host: its idleness counts from here. */
	c->last_activity = framed_now();
	return send_reply(s, carrier, ctx);
}

static int dispatch_control(struct framed_conn *c, const uint8_t *payload, uint32_t length)
{
	if (!c->session->paired) {
		blog(LOG_INFO, "not paired ,can't start ctrl connection");
		return -1;
	}
	struct control_slot *slot = control_slot_get(c->player);
	// With no slot for this player the message is dropped, but the connection stays.
	if (slot) {
		control_sender_set_session(&c->sender, c->session);
		control_handle_message_from(slot, &c->sender, payload, (int32_t)length);
	}
	return 0;
}

int framed_conn_dispatch(struct framed_conn *c, const struct framed_carrier *carrier, void *ctx,
			 uint8_t type, const uint8_t *payload, uint32_t length)
{
	// Sessions are made lazily, on the first frame of any type; when none is left the connection
	// is torn down.
	if (!c->session) {
		c->session = session_alloc(c->kind, c->player);
		if (!c->session) {
			blog(LOG_INFO, "No extra http client");
			return -1;
		}
	}
	// Every frame, whatever its type, counts as activity for the idle limit.
	c->last_activity = framed_now();
	activity_tick(true);
	switch (type) {
	case FRAME_TYPE_RTSP:
		return dispatch_rtsp(c, carrier, ctx, payload, length);
	case FRAME_TYPE_HTTP:
		return dispatch_http(c, carrier, ctx, payload, length);
	case FRAME_TYPE_CONTROL:
	case FRAME_TYPE_CONTROL_ALT:
		return dispatch_control(c, payload, length);
	// Unknown frame types are ignored and keep the connection.
	default:
		return 0;
	}
}

uint8_t *framed_conn_read_space(struct framed_conn *c)
{
	return rfc4571_reader_space(&c->reader, &c->read_want);
}

int framed_conn_read_done(struct framed_conn *c, bool ok, size_t n, const char *error_message)
{
	// `n` 0 is the end of the stream. The log tells a connection that stopped between frames from
	// one that stopped inside a frame.
	if (!ok || n == 0) {
		if (!rfc4571_reader_in_body(&c->reader)) {
			blog(LOG_INFO, "rfc4571_frame head not found, discard");
		} else {
			blog(LOG_INFO, "Error when receiving message");
			if (error_message)
				blog(LOG_WARNING, "%s", error_message);
		}
		return -1;
	}
	rfc4571_reader_got(&c->reader, n);
	return 0;
}

int framed_conn_take_frame(struct framed_conn *c)
{
	switch (rfc4571_reader_next(&c->reader)) {
	case RFC4571_BAD_LENGTH:
		blog(LOG_INFO, "rfc4571_frame size error(%d), discard", (int)c->reader.length_field);
		return -1;
	case RFC4571_FRAME:
		return 1;
	// Covers a frame still incomplete: the carrier reads on.
	default:
		return 0;
	}
}

int framed_conn_hand_over(struct framed_conn *c, const struct framed_carrier *carrier, void *ctx)
{
	return framed_conn_dispatch(c, carrier, ctx, rfc4571_reader_type(&c->reader),
				    rfc4571_reader_payload(&c->reader),
				    rfc4571_reader_payload_len(&c->reader));
}

int framed_conn_next_frame(struct framed_conn *c, const struct framed_carrier *carrier, void *ctx)
{
	int r = framed_conn_take_frame(c);
	if (r <= 0)
		return r;
	// Any nonnegative dispatch result, such as a flush count, becomes 1.
	return framed_conn_hand_over(c, carrier, ctx) < 0 ? -1 : 1;
}

bool framed_conn_check(struct framed_conn *c, int64_t now, bool idles)
{
	/* Expiry, a revoked pairing and a failed stream end the connection
	 * whatever it owes its client: an answer it cannot be given goes with
	 * it. */
	bool close = false;
	if (c->session) {
		session_tick(c->session, now);
		// An expiry of 0 means the session has none.
		if (c->session->expiry && now >= c->session->expiry) {
			blog(LOG_INFO, "%s client expired", c->kind);
			// Only player 0's expiry ends the processes and sets `expired`, which makes
			// framed_conn_end reset slot 1.
			if (c->player == 0) {
				kill_all_process(1);
				c->expired = 1;
			}
			close = true;
		}
	}
	if (c->rtsp_client && rtsp_client_has_error(c->rtsp_client)) {
		blog(LOG_INFO, "%s client has error", c->kind);
		close = true;
	}
	/* While an answer is owed the client waits for the host: it is not
	 * idle. */
	if (idles && !owed_answer_owed(&c->owed) && now - c->last_activity >= FRAMED_IDLE_SECONDS)
		close = true;
	return close;
}

void framed_conn_log_end(const struct framed_conn *c, const char *why, const char *queued)
{
	blog(LOG_INFO, "%s connection from %s ended: %s; it was owed %s%s", c->kind,
	     c->peer_address[0] ? c->peer_address : "its peer", why, queued,
	     owed_answer_owed(&c->owed) ? " and the answer to a /cancel" : "");
}

void framed_conn_end(struct framed_conn *c)
{
	// The RTSP client ends first, while the session it reports to still exists.
	framed_conn_close_rtsp(c);
	/* An answer still owed (the carrier could not send it) goes with its
	 * session. */
	c->owed.session = nullptr;
	if (c->session)
		session_free(c->session);
	c->session = nullptr;
	/* What this connection's sender holds is released, whoever else
	 * plays as the same player. */
	control_sender_release(&c->sender);
	c->sender = {};
	// The player's slot is reset only when no paired session of that player remains, so another
	// connection of the same player keeps its slot.
	if (session_count_paired_for_player(c->player) == 0)
		control_slot_reset(c->player);
	if (c->expired) {
		control_slot_reset(1);
		c->expired = 0;
	}
	// The reader starts afresh, so the struct can take a new connection.
	rfc4571_reader_reset(&c->reader);
}
