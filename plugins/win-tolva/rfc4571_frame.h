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

/* Reads incoming frames one at a time: the caller reads exactly
 * `rfc4571_reader_want` bytes into `rfc4571_reader_space`, then reports how
 * many arrived with `rfc4571_reader_got`. */
struct rfc4571_reader {
	uint8_t frame[2 + RFC4571_MAX_INCOMING];
	uint32_t have;
	uint32_t frame_length; /* N of the frame being read, 0 before its header */
	uint32_t length_field; /* the last length field read, also a refused one */
};

enum rfc4571_status {
	RFC4571_MORE = 0,       /* read more */
	RFC4571_FRAME = 1,      /* a whole frame is there */
	RFC4571_BAD_LENGTH = -1 /* N is 0 or above 8192 (`length_field`): close
				   the connection; the reader starts afresh */
};

void rfc4571_reader_reset(struct rfc4571_reader *r);
/* Where the next bytes go, and how many belong to the current header or
 * body. After a whole frame, the next call starts a new one. */
uint8_t *rfc4571_reader_space(struct rfc4571_reader *r);
size_t rfc4571_reader_want(const struct rfc4571_reader *r);
enum rfc4571_status rfc4571_reader_got(struct rfc4571_reader *r, size_t n);
/* Of the whole frame: its type, payload and payload length. */
uint8_t rfc4571_reader_type(const struct rfc4571_reader *r);
const uint8_t *rfc4571_reader_payload(const struct rfc4571_reader *r);
uint32_t rfc4571_reader_payload_len(const struct rfc4571_reader *r);
/* The header is complete (the length field has been read). */
bool rfc4571_reader_in_body(const struct rfc4571_reader *r);
