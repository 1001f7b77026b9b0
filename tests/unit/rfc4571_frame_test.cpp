// The frame format: the header written, and the reader's length rule under
// any split of the incoming bytes.
#include "rfc4571_frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<uint8_t> frame_bytes(uint16_t n, uint8_t type, size_t payload)
{
	std::vector<uint8_t> b = {(uint8_t)(n >> 8), (uint8_t)n, type};
	for (size_t i = 0; i < payload; i++)
		b.push_back((uint8_t)(i * 7));
	return b;
}

struct outcome {
	int frames = 0;
	bool bad = false;
	uint32_t bad_length = 0;
	std::vector<std::vector<uint8_t>> payloads;
	std::vector<uint8_t> types;
};

// Feeds `bytes` in chunks of at most `chunk`, as the servers read them.
outcome feed(const std::vector<uint8_t> &bytes, size_t chunk)
{
	rfc4571_reader r;
	rfc4571_reader_reset(&r);
	outcome o;
	size_t off = 0;
	while (off < bytes.size()) {
		uint8_t *space = rfc4571_reader_space(&r);
		size_t want = rfc4571_reader_want(&r);
		size_t n = std::min({want, chunk, bytes.size() - off});
		memcpy(space, bytes.data() + off, n);
		off += n;
		switch (rfc4571_reader_got(&r, n)) {
		case RFC4571_BAD_LENGTH:
			o.bad = true;
			o.bad_length = r.length_field;
			return o;
		case RFC4571_FRAME: {
			o.frames++;
			o.types.push_back(rfc4571_reader_type(&r));
			const uint8_t *p = rfc4571_reader_payload(&r);
			o.payloads.emplace_back(p, p + rfc4571_reader_payload_len(&r));
			break;
		}
		case RFC4571_MORE:
			break;
		}
	}
	return o;
}

TEST(Rfc4571Frame, HeaderCountsTypeAndPayload)
{
	struct {
		size_t payload;
		uint8_t b0, b1;
	} cases[] = {{0, 0, 1}, {1, 0, 2}, {8191, 0x20, 0x00}, {65532, 0xff, 0xfd}, {65534, 0xff, 0xff}};
	for (auto &c : cases) {
		uint8_t h[3];
		EXPECT_EQ(rfc4571_frame_header(h, c.payload, 5), 3u);
		EXPECT_EQ(h[0], c.b0) << c.payload;
		EXPECT_EQ(h[1], c.b1) << c.payload;
		EXPECT_EQ(h[2], 5);
	}
}

TEST(Rfc4571Frame, LengthRuleUnderEverySplit)
{
	struct {
		uint16_t n;
		bool accepted;
	} cases[] = {{0, false}, {1, true}, {2, true}, {8192, true}, {8193, false}, {65535, false}};
	for (auto &c : cases) {
		for (size_t chunk : {1, 2, 3, 7, 4096, 100000}) {
			size_t payload = c.accepted ? c.n - 1 : 0;
			outcome o = feed(frame_bytes(c.n, 2, payload), chunk);
			EXPECT_EQ(o.bad, !c.accepted) << c.n << " chunk " << chunk;
			if (!c.accepted) {
				EXPECT_EQ(o.bad_length, c.n);
				continue;
			}
			ASSERT_EQ(o.frames, 1) << c.n << " chunk " << chunk;
			EXPECT_EQ(o.payloads[0].size(), payload);
			EXPECT_EQ(o.types[0], 2);
		}
	}
}

TEST(Rfc4571Frame, BackToBackFramesStayApart)
{
	std::vector<uint8_t> bytes;
	for (uint16_t n : {1, 5, 8192, 3}) {
		auto f = frame_bytes(n, (uint8_t)n, n - 1);
		bytes.insert(bytes.end(), f.begin(), f.end());
	}
	for (size_t chunk : {1, 5, 8194, 100000}) {
		outcome o = feed(bytes, chunk);
		ASSERT_EQ(o.frames, 4) << chunk;
		EXPECT_EQ(o.payloads[2].size(), 8191u);
		EXPECT_EQ(o.types[3], 3);
		EXPECT_EQ(o.payloads[3], (std::vector<uint8_t>{0, 7}));
	}
}

} // namespace
