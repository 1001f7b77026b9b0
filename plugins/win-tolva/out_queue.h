/* out_queue: what one framed connection (TCP or ICE stream) still has to
 * send, bounded, with a lock of its own. Senders on any thread append whole
 * frames and never wait for the peer; the connection's own thread writes
 * from the front as the peer reads.
 * - Media is dropped while the queue holds OUT_QUEUE_MEDIA_LIMIT bytes or
 *   more, and from then on until the queue has drained: the peer then gets
 *   a key frame (as a player on a lossy link would).
 * - Answers, RTSP replies and control frames are never dropped silently:
 *   one that does not fit under OUT_QUEUE_LIMIT is refused and the queue
 *   fails, and the connection is to end.
 * - A queue that holds bytes and has had none taken for OUT_QUEUE_STALL_SECONDS
 *   is stalled: its peer stopped reading, and the connection is to end. */
#pragma once

#include <glib.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define OUT_QUEUE_MEDIA_LIMIT (512 * 1024)
#define OUT_QUEUE_LIMIT (1024 * 1024)
#define OUT_QUEUE_STALL_SECONDS 5

enum out_queue_result {
	OUT_QUEUED = 1,   /* the frame is in the queue (or written) */
	OUT_DROPPED = 0,  /* media, dropped for this peer */
	OUT_REFUSED = -1, /* it must go and does not fit: the queue failed */
};

struct out_queue {
	GMutex mutex; /* this connection's alone; never held while waiting */
	uint8_t *data;
	size_t cap;
	size_t head; /* the first byte not yet written */
	size_t tail; /* one past the last byte queued */
	bool dropping;        /* media is dropped until the queue drains */
	uint64_t dropped;     /* media frames dropped since the last drain */
	bool failed;          /* the connection is to end: `why` says what */
	char why[96];
	int64_t progress_us;  /* monotonic: the last byte taken, or the first queued */
	uint64_t answers;     /* answers and control frames queued, not yet all written */
};

void out_queue_init(struct out_queue *q);
/* Frees what is queued; the queue can be used again. Caller holds no lock. */
void out_queue_clear(struct out_queue *q);
/* Everything below runs with q->mutex held by the caller. */
/* Appends one frame of `head_len` header and `len` payload bytes. */
enum out_queue_result out_queue_push(struct out_queue *q, const uint8_t *head, size_t head_len,
				     const uint8_t *payload, size_t len, bool media);
size_t out_queue_pending(const struct out_queue *q);
const uint8_t *out_queue_front(const struct out_queue *q);
/* `n` bytes from the front were written; true when the queue has drained
 * after dropping media (a key frame is due). */
bool out_queue_taken(struct out_queue *q, size_t n);
/* Writes what it can to the descriptor without waiting (a stream socket):
 * false on an error of the connection (the queue failed). `*key_frame` is
 * set when a key frame is due. */
bool out_queue_write_fd(struct out_queue *q, int fd, bool *key_frame);
/* The queue fails (the first reason is kept). */
void out_queue_fail(struct out_queue *q, const char *why);
/* Whether the connection is to end, and why ("" when not): it failed, or
 * it is stalled at `now_us` (monotonic). */
bool out_queue_must_end(struct out_queue *q, int64_t now_us);
/* What the peer was owed, for the log line of its end. */
void out_queue_describe(const struct out_queue *q, char *out, size_t size);
/* Exchanges what two queues hold (both locked by the caller): a connection
 * that moves from one record to another takes its queue along. */
void out_queue_swap(struct out_queue *a, struct out_queue *b);
