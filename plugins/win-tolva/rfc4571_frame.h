/* rfc4571_frame: the framing of the TCP and ICE-stream transports. A 2-byte
 * big-endian length N counts the type byte and the payload, then the type
 * byte, then N - 1 payload bytes. */
#pragma once

#include <stddef.h>
#include <stdint.h>

enum frame_type {
	FRAME_TYPE_CONTROL = 2,
	FRAME_TYPE_HTTP = 3,
	FRAME_TYPE_RTSP = 5,
	FRAME_TYPE_CONTROL_ALT = 21,
};

#define RFC4571_HEADER 3             /* length field and type byte */
#define RFC4571_MAX_INCOMING 8192    /* largest N accepted from a player */
#define RFC4571_MAX_TCP_PAYLOAD 65534

/* Writes the length field and the type byte of a frame carrying
 * `payload_len` bytes (at most 65534) to `out`; the bytes written (3). */
size_t rfc4571_frame_header(uint8_t *out, size_t payload_len, uint8_t type);

/* Reads incoming frames in bulk: the caller reads up to `room` bytes (as
 * many as the socket has) into `rfc4571_reader_space`, reports how many
 * arrived with `rfc4571_reader_got`, then takes every whole frame out with
 * `rfc4571_reader_next` until it says RFC4571_MORE. A frame taken stays
 * valid until the next call of `rfc4571_reader_space`. */
#define RFC4571_READ_BUFFER (4 * (2 + RFC4571_MAX_INCOMING))

struct rfc4571_reader {
	uint8_t buffer[RFC4571_READ_BUFFER];
	uint32_t start;        /* the first byte not yet taken */
	uint32_t end;          /* one past the last byte read */
	uint32_t frame;        /* where the frame last taken starts */
	uint32_t frame_length; /* its N */
	uint32_t length_field; /* the last length field read, also a refused one */
};

enum rfc4571_status {
	RFC4571_MORE = 0,       /* no whole frame left: read more */
	RFC4571_FRAME = 1,      /* a whole frame was taken */
	RFC4571_BAD_LENGTH = -1 /* N is 0 or above 8192 (`length_field`): close
				   the connection; the reader starts afresh */
};

void rfc4571_reader_reset(struct rfc4571_reader *r);
/* Where the next bytes go; `*room` is how many fit (never 0): what is
 * left of an unfinished frame moves to the front first. */
uint8_t *rfc4571_reader_space(struct rfc4571_reader *r, size_t *room);
/* `n` bytes were read into the space (at most its room). */
void rfc4571_reader_got(struct rfc4571_reader *r, size_t n);
/* Takes the next whole frame out of what was read. */
enum rfc4571_status rfc4571_reader_next(struct rfc4571_reader *r);
/* Of the frame last taken: its type, payload and payload length. */
uint8_t rfc4571_reader_type(const struct rfc4571_reader *r);
const uint8_t *rfc4571_reader_payload(const struct rfc4571_reader *r);
uint32_t rfc4571_reader_payload_len(const struct rfc4571_reader *r);
/* What was read but not taken holds a whole length field: a frame's
 * header is there and its body is not complete. */
bool rfc4571_reader_in_body(const struct rfc4571_reader *r);
