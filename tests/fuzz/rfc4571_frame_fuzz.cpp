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
		uint8_t *space = rfc4571_reader_space(&r);
		size_t want = rfc4571_reader_want(&r);
		if (want == 0 || space + want > r.frame + sizeof(r.frame))
			abort();
		size_t chunk = nsplits ? 1 + splits[k++ % nsplits] : want;
		size_t n = std::min({want, chunk, size - off});
		memcpy(space, data + off, n);
		off += n;
		switch (rfc4571_reader_got(&r, n)) {
		case RFC4571_BAD_LENGTH:
			if (r.length_field >= 1 && r.length_field <= RFC4571_MAX_INCOMING)
				abort();
			return out + "bad:" + std::to_string(r.length_field);
		case RFC4571_FRAME: {
			uint32_t len = rfc4571_reader_payload_len(&r);
			if (len > RFC4571_MAX_INCOMING - 1)
				abort();
			out += std::to_string(rfc4571_reader_type(&r)) + ":";
			out.append((const char *)rfc4571_reader_payload(&r), len);
			out += ";";
			break;
		}
		case RFC4571_MORE:
			break;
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
