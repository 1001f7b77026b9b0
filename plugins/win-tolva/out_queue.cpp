/* out_queue: one framed connection's bounded outgoing queue. */
#include "out_queue.h"

#include <obs-module.h>

#include <errno.h>
#include <utility>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

/* An empty queue; its buffer is the caller's to free. */
static void reset(struct out_queue *q)
{
	q->data = nullptr;
	q->cap = q->head = q->tail = 0;
	q->dropping = q->failed = false;
	q->dropped = q->answers = 0;
	q->why[0] = 0;
	q->progress_us = 0;
}

void out_queue_init(struct out_queue *q)
{
	g_mutex_init(&q->mutex);
	reset(q);
}

void out_queue_clear(struct out_queue *q)
{
	g_mutex_lock(&q->mutex);
	bfree(q->data);
	reset(q);
	g_mutex_unlock(&q->mutex);
}

size_t out_queue_pending(const struct out_queue *q)
{
	return q->tail - q->head;
}

const uint8_t *out_queue_front(const struct out_queue *q)
{
	return q->data + q->head;
}

void out_queue_fail(struct out_queue *q, const char *why)
{
	if (q->failed)
		return;
	q->failed = true;
	snprintf(q->why, sizeof(q->why), "%s", why);
}

/* Room for `need` more bytes at the tail: what was written moves out of
 * the way first, then the buffer grows (never past the limit). */
static bool make_room(struct out_queue *q, size_t need)
{
	// Compaction runs only when written bytes sit at the front and the free tail space is short,
	// so a queue with room keeps its offsets and copies nothing.
	if (q->head && q->cap - q->tail < need) {
		memmove(q->data, q->data + q->head, q->tail - q->head);
		q->tail -= q->head;
		q->head = 0;
	}
	if (q->cap - q->tail >= need)
		return true;
	// Growth starts at 16384 and doubles until `need` fits, then is clamped to OUT_QUEUE_LIMIT;
	// e.g. an empty queue with need 40000 goes 16384, 32768, 65536.
	size_t cap = q->cap ? q->cap : 16384;
	while (cap - q->tail < need)
		cap *= 2;
	if (cap > OUT_QUEUE_LIMIT)
		cap = OUT_QUEUE_LIMIT;
	if (cap - q->tail < need)
		return false;
	q->data = (uint8_t *)brealloc(q->data, cap);
	q->cap = cap;
	return true;
}

enum out_queue_result out_queue_push(struct out_queue *q, const uint8_t *head, size_t head_len,
				     const uint8_t *payload, size_t len, bool media)
{
	// A failed queue takes nothing more: media is reported as dropped, and anything else as
	// refused.
	if (q->failed)
		return media ? OUT_DROPPED : OUT_REFUSED;
	size_t pending = out_queue_pending(q);
	size_t need = head_len + len;
	// Once `dropping` is set, media keeps being dropped even below the media limit, until
	// out_queue_taken sees the queue drain.
	if (media && (q->dropping || pending + need > OUT_QUEUE_MEDIA_LIMIT)) {
		q->dropping = true;
		q->dropped++;
		return OUT_DROPPED;
	}
	if (pending + need > OUT_QUEUE_LIMIT || !make_room(q, need)) {
		char why[96];
		snprintf(why, sizeof(why), "its outgoing queue is full (%zu bytes not read)", pending);
		out_queue_fail(q, why);
		return OUT_REFUSED;
	}
	// The stall clock starts at the first byte queued into an empty queue, not at a write long
	// past.
	if (!pending)
		q->progress_us = g_get_monotonic_time();
	memcpy(q->data + q->tail, head, head_len);
	if (len)
		memcpy(q->data + q->tail + head_len, payload, len);
	q->tail += need;
	if (!media)
		q->answers++;
	return OUT_QUEUED;
}

bool out_queue_taken(struct out_queue *q, size_t n)
{
	// A count larger than what is pending is clamped to it.
	if (n > out_queue_pending(q))
		n = out_queue_pending(q);
	q->head += n;
	if (n)
		q->progress_us = g_get_monotonic_time();
	if (q->head < q->tail)
		return false;
	// A drained queue restarts at offset 0, so the next push needs no memmove.
	q->head = q->tail = 0;
	q->answers = 0;
	// A key frame is reported due only if media was dropped since the last drain.
	bool key_frame = q->dropping;
	q->dropping = false;
	q->dropped = 0;
	return key_frame;
}

bool out_queue_write_fd(struct out_queue *q, int fd, bool *key_frame)
{
	while (out_queue_pending(q)) {
		ssize_t n = send(fd, out_queue_front(q), out_queue_pending(q),
				 MSG_DONTWAIT | MSG_NOSIGNAL);
		if (n > 0) {
			// send may take only part of the bytes; the loop writes on until the queue is empty or
			// the socket is full.
			if (out_queue_taken(q, (size_t)n))
				*key_frame = true;
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		// A full socket is not an error: the rest waits in the queue for the next write.
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			return true;
		char why[96];
		snprintf(why, sizeof(why), "writing failed: %s", n < 0 ? strerror(errno) : "nothing");
		out_queue_fail(q, why);
		return false;
	}
	return true;
}

bool out_queue_must_end(struct out_queue *q, int64_t now_us)
{
	if (q->failed)
		return true;
	// An empty queue never stalls; with bytes pending, 5 s without progress is 5,000,000 µs at
	// G_USEC_PER_SEC.
	if (out_queue_pending(q) &&
	    now_us - q->progress_us >= (int64_t)OUT_QUEUE_STALL_SECONDS * G_USEC_PER_SEC) {
		snprintf(q->why, sizeof(q->why), "it read nothing for %d s", OUT_QUEUE_STALL_SECONDS);
		q->failed = true;
		return true;
	}
	return false;
}

void out_queue_describe(const struct out_queue *q, char *out, size_t size)
{
	size_t pending = out_queue_pending(q);
	// `answers` counts non-media frames not yet fully written, so a nonzero count means the
	// pending bytes include at least one.
	if (!pending)
		snprintf(out, size, "nothing");
	else if (q->answers)
		snprintf(out, size, "%zu bytes, with answers or control frames", pending);
	else
		snprintf(out, size, "%zu bytes of media", pending);
}

void out_queue_swap(struct out_queue *a, struct out_queue *b)
{
	// The mutexes are not exchanged: each queue keeps its own lock.
	std::swap(a->data, b->data);
	std::swap(a->cap, b->cap);
	std::swap(a->head, b->head);
	std::swap(a->tail, b->tail);
	std::swap(a->dropping, b->dropping);
	std::swap(a->dropped, b->dropped);
	std::swap(a->failed, b->failed);
	std::swap(a->why, b->why);
	std::swap(a->progress_us, b->progress_us);
	std::swap(a->answers, b->answers);
}
