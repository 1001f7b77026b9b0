#include "rfc4571_frame.h"

size_t rfc4571_frame_header(uint8_t *out, size_t payload_len, uint8_t type)
{
	size_t n = payload_len + 1;
	out[0] = (uint8_t)(n >> 8);
	out[1] = (uint8_t)n;
	out[2] = type;
	return RFC4571_HEADER;
}

void rfc4571_reader_reset(struct rfc4571_reader *r)
{
	r->have = 0;
	r->frame_length = 0;
}

bool rfc4571_reader_in_body(const struct rfc4571_reader *r)
{
	return r->frame_length != 0;
}

static bool frame_complete(const struct rfc4571_reader *r)
{
	return r->frame_length && r->have == 2 + r->frame_length;
}

uint8_t *rfc4571_reader_space(struct rfc4571_reader *r)
{
	if (frame_complete(r))
		rfc4571_reader_reset(r);
	return r->frame + r->have;
}

size_t rfc4571_reader_want(const struct rfc4571_reader *r)
{
	if (!r->frame_length)
		return 2 - r->have;
	if (frame_complete(r))
		return 2;
	return 2 + r->frame_length - r->have;
}

enum rfc4571_status rfc4571_reader_got(struct rfc4571_reader *r, size_t n)
{
	if (frame_complete(r))
		rfc4571_reader_reset(r);
	size_t want = rfc4571_reader_want(r);
	if (n > want)
		n = want;
	r->have += (uint32_t)n;
	if (!r->frame_length) {
		if (r->have < 2)
			return RFC4571_MORE;
		uint32_t length = ((uint32_t)r->frame[0] << 8) | r->frame[1];
		r->length_field = length;
		if (length < 1 || length > RFC4571_MAX_INCOMING) {
			rfc4571_reader_reset(r);
			return RFC4571_BAD_LENGTH;
		}
		r->frame_length = length;
		return RFC4571_MORE;
	}
	return frame_complete(r) ? RFC4571_FRAME : RFC4571_MORE;
}

uint8_t rfc4571_reader_type(const struct rfc4571_reader *r)
{
	return r->frame[2];
}

const uint8_t *rfc4571_reader_payload(const struct rfc4571_reader *r)
{
	return r->frame + 3;
}

uint32_t rfc4571_reader_payload_len(const struct rfc4571_reader *r)
{
	return r->frame_length - 1;
}
