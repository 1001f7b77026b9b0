/* framed_conn: one connection of the TCP or ICE-stream server that carries
 * rfc4571_frame frames: its client session, its RTSP client, and what its
 * frames do. The server supplies how RTSP clients are made and how replies
 * go out. */
#pragma once

#include "control.h"
#include "owed_answer.h"
#include "rfc4571_frame.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

struct client_session;
struct rtsp_client;

struct framed_conn {
	const char *kind; /* "tcp" or "nice": the session kind and log prefix */
	uint32_t player;
	uint32_t expired; /* the player's time-limited session ran out */
	struct client_session *session;
	struct rtsp_client *rtsp_client;
	int64_t last_activity; /* seconds */
	struct rfc4571_reader reader;
	size_t read_want; /* room of the read in flight */
	char peer_address[64]; /* the far end as text, for the log; "" if unknown */
	struct control_sender sender; /* who sends its control messages */
	struct owed_answer owed; /* an answer owed to its client */
};

struct framed_carrier {
	/* A new RTSP client on this connection, or NULL. */
	struct rtsp_client *(*new_rtsp_client)(void *ctx);
	/* Sends what the RTSP client has to say after a request; -1 tears
	 * the connection down. */
	int (*flush_rtsp)(void *ctx);
	/* Sends one frame; negative on failure. */
	int (*send)(void *ctx, const uint8_t *bytes, uint32_t length, uint8_t type);
};

int64_t framed_now(void);
/* Where the next read goes; sets `read_want` to the bytes that fit (read
 * as many as the socket has, up to that). */
uint8_t *framed_conn_read_space(struct framed_conn *c);
/* After the read in flight ended (`ok` false on an error, with its message
 * when there is one; `n` 0 at the end of the stream): takes its bytes in,
 * or logs what went wrong and returns -1 (the connection is to be torn
 * down), else 0. */
int framed_conn_read_done(struct framed_conn *c, bool ok, size_t n, const char *error_message);
/* Handles the next whole frame read: 1 when one was handled, 0 when none is
 * left (read on), -1 when the connection is to be torn down. */
int framed_conn_next_frame(struct framed_conn *c, const struct framed_carrier *carrier, void *ctx);
/* The two halves of framed_conn_next_frame, for a carrier that may let a
 * frame wait: takes the next whole frame out of what was read (1), or says
 * none is left (0) or its length is wrong (-1, to be torn down); then hands
 * over the frame last taken (its type: rfc4571_reader_type), which stays
 * valid until the next read. */
int framed_conn_take_frame(struct framed_conn *c);
int framed_conn_hand_over(struct framed_conn *c, const struct framed_carrier *carrier, void *ctx);
/* Handles one whole frame; -1 when the connection is to be torn down. */
int framed_conn_dispatch(struct framed_conn *c, const struct framed_carrier *carrier, void *ctx,
			 uint8_t type, const uint8_t *payload, uint32_t length);
/* Sends the answer the connection owes (owed_answer), once it can be given
 * without waiting, or with `wait` once its work is done; -1 when the
 * connection is to be torn down, else 0. */
int framed_conn_answer(struct framed_conn *c, const struct framed_carrier *carrier, void *ctx,
		       bool wait);
/* The timer's look at a served connection: session expiry (a revoked
 * pairing included), a failed RTSP client and, when `idles`, 11 s without a
 * frame. true when it is to be torn down, whatever answer it owes (idleness
 * excepted: while an answer is owed the client waits for the host). */
bool framed_conn_check(struct framed_conn *c, int64_t now, bool idles);
/* The one log line of a connection its carrier ends because its peer does
 * not keep up: which peer, why, and what it was owed (`queued`). */
void framed_conn_log_end(const struct framed_conn *c, const char *why, const char *queued);
/* Ends the RTSP client, reporting the seconds played for player 0. */
void framed_conn_close_rtsp(struct framed_conn *c);
/* The common end of a connection: RTSP client, session, control slots;
 * the reader starts afresh. */
void framed_conn_end(struct framed_conn *c);
