/*
 * Builds the headers of outgoing frames and splits incoming bytes into frames inside the reader's
 * one fixed buffer. Bytes are appended at end; rfc4571_reader_next moves start past each whole
 * frame and records its offset and N in frame and frame_length, which the type, payload and length
 * accessors read. rfc4571_reader_space later slides the unread tail to offset 0, so a frame that
 * was taken is valid only until then.
 */
#include "rfc4571_frame.h"

#include <string.h>

size_t rfc4571_frame_header(uint8_t *out, size_t payload_len, uint8_t type)
{
	// N counts the type byte as well: a 100-byte payload gives N = 101, written as the bytes 0x00
	// 0x65.
	size_t n = payload_len + 1;
	out[0] = (uint8_t)(n >> 8);
	out[1] = (uint8_t)n;
	out[2] = type;
	return RFC4571_HEADER;
}

void rfc4571_reader_reset(struct rfc4571_reader *r)
{
	r->start = 0;
	r->end = 0;
	r->frame = 0;
	r->frame_length = 0;
}

bool rfc4571_reader_in_body(const struct rfc4571_reader *r)
{
	return r->end - r->start >= 2;
}

uint8_t *rfc4571_reader_space(struct rfc4571_reader *r, size_t *room)
{
	if (r->start) {
		memmove(r->buffer, r->buffer + r->start, r->end - r->start);
		r->end -= r->start;
		r->start = 0;
		r->frame_length = 0;
	}
	/* An unfinished frame is at most 2 + 8192 bytes: there is room. */
	*room = sizeof(r->buffer) - r->end;
	return r->buffer + r->end;
}

void rfc4571_reader_got(struct rfc4571_reader *r, size_t n)
{
	size_t room = sizeof(r->buffer) - r->end;
	// n is clamped to the room left, so a count that is too large cannot move end past the buffer.
	r->end += (uint32_t)(n < room ? n : room);
}

enum rfc4571_status rfc4571_reader_next(struct rfc4571_reader *r)
{
	uint32_t have = r->end - r->start;
	if (have < 2)
		return RFC4571_MORE;
	const uint8_t *head = r->buffer + r->start;
	uint32_t length = ((uint32_t)head[0] << 8) | head[1];
	r->length_field = length;
	// A refused length discards all buffered bytes, because the stream can no longer be split into
	// frames.
	if (length < 1 || length > RFC4571_MAX_INCOMING) {
		rfc4571_reader_reset(r);
		return RFC4571_BAD_LENGTH;
	}
	// For N = 101, the frame is taken only once 103 bytes (2 + N) are buffered past start.
	if (have < 2 + length)
		return RFC4571_MORE;
	r->frame = r->start;
	r->frame_length = length;
	r->start += 2 + length;
	return RFC4571_FRAME;
}

uint8_t rfc4571_reader_type(const struct rfc4571_reader *r)
{
	return r->buffer[r->frame + 2];
}

const uint8_t *rfc4571_reader_payload(const struct rfc4571_reader *r)
{
	return r->buffer + r->frame + 3;
}

uint32_t rfc4571_reader_payload_len(const struct rfc4571_reader *r)
{
	return r->frame_length - 1;
}
