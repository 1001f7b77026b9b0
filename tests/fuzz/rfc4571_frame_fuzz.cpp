// The frame reader under arbitrary bytes and arbitrary read sizes: it never
// reads or writes outside its frame, and what it yields does not depend on
// how the bytes were split.
#include "rfc4571_frame.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Frames as "type:payload;" text, then "bad:N" when a length was refused.
std::string read_all(const uint8_t *data, size_t size, const uint8_t *splits, size_t nsplits)
{
	static rfc4571_reader r;
	rfc4571_reader_reset(&r);
	std::string out;
	size_t off = 0, k = 0;
	while (off < size) {
		size_t room = 0;
		uint8_t *space = rfc4571_reader_space(&r, &room);
		if (room == 0 || space + room > r.buffer + sizeof(r.buffer))
			abort();
		size_t chunk = nsplits ? 1 + splits[k++ % nsplits] : room;
		size_t n = std::min({room, chunk, size - off});
		memcpy(space, data + off, n);
		off += n;
		rfc4571_reader_got(&r, n);
		for (;;) {
			enum rfc4571_status status = rfc4571_reader_next(&r);
			if (status == RFC4571_MORE)
				break;
			if (status == RFC4571_BAD_LENGTH) {
				if (r.length_field >= 1 && r.length_field <= RFC4571_MAX_INCOMING)
					abort();
				return out + "bad:" + std::to_string(r.length_field);
			}
			uint32_t len = rfc4571_reader_payload_len(&r);
			const uint8_t *payload = rfc4571_reader_payload(&r);
			if (len > RFC4571_MAX_INCOMING - 1 || payload < r.buffer ||
			    payload + len > r.buffer + sizeof(r.buffer))
				abort();
			out += std::to_string(rfc4571_reader_type(&r)) + ":";
			out.append((const char *)payload, len);
			out += ";";
		}
	}
	return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	size_t nsplits = data[0] % 8;
	if (size < 1 + nsplits)
		return 0;
	const uint8_t *splits = data + 1;
	const uint8_t *bytes = data + 1 + nsplits;
	size_t n = size - 1 - nsplits;
	if (read_all(bytes, n, splits, nsplits) != read_all(bytes, n, nullptr, 0))
		abort();
	return 0;
}
