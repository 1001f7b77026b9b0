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

// Feeds `bytes` in reads of at most `chunk`, as the servers read them: each
// read as much as there is room for, then every whole frame taken out.
outcome feed(const std::vector<uint8_t> &bytes, size_t chunk)
{
	rfc4571_reader r;
	rfc4571_reader_reset(&r);
	outcome o;
	size_t off = 0;
	while (off < bytes.size()) {
		size_t room = 0;
		uint8_t *space = rfc4571_reader_space(&r, &room);
		EXPECT_GT(room, 0u);
		size_t n = std::min({room, chunk, bytes.size() - off});
		memcpy(space, bytes.data() + off, n);
		off += n;
		rfc4571_reader_got(&r, n);
		for (;;) {
			enum rfc4571_status status = rfc4571_reader_next(&r);
			if (status == RFC4571_MORE)
				break;
			if (status == RFC4571_BAD_LENGTH) {
				o.bad = true;
				o.bad_length = r.length_field;
				return o;
			}
			o.frames++;
			o.types.push_back(rfc4571_reader_type(&r));
			const uint8_t *p = rfc4571_reader_payload(&r);
			o.payloads.emplace_back(p, p + rfc4571_reader_payload_len(&r));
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

// A burst of many small frames read at once (as a flooding sender's arrive
// in one segment) is all taken out, in order, whatever read boundary falls
// inside a frame; an invalid length after it still ends the reading, after
// the whole frames before it.
TEST(Rfc4571Frame, BurstOfSmallFramesUnderEverySplit)
{
	std::vector<uint8_t> burst;
	const int count = 5000; // more than the reader's buffer holds at once
	for (int i = 0; i < count; i++) {
		uint16_t n = (uint16_t)(1 + i % 9);
		std::vector<uint8_t> f = {(uint8_t)(n >> 8), (uint8_t)n, (uint8_t)(i % 251)};
		for (int k = 0; k + 1 < n; k++)
			f.push_back((uint8_t)(i >> (8 * (k % 2))));
		burst.insert(burst.end(), f.begin(), f.end());
	}
	struct {
		const char *what;
		std::vector<uint8_t> tail;
		bool bad;
		uint32_t bad_length;
	} endings[] = {
		{"nothing after", {}, false, 0},
		{"a zero length after", {0, 0, 2}, true, 0},
		{"an oversized length after", {0x20, 0x01, 2}, true, 8193},
		{"the largest length after, unfinished", {0xff, 0xff}, true, 65535},
	};
	const size_t largest = burst.size() + 3;
	for (auto &e : endings) {
		std::vector<uint8_t> bytes = burst;
		bytes.insert(bytes.end(), e.tail.begin(), e.tail.end());
		// Every read size up to two frames splits frames at every byte
		// boundary; then reads larger than the buffer.
		std::vector<size_t> chunks;
		for (size_t chunk = 1; chunk <= 24; chunk++)
			chunks.push_back(chunk);
		for (size_t chunk : {(size_t)4093, (size_t)4096, (size_t)8194, (size_t)8195,
				      (size_t)16384, (size_t)RFC4571_READ_BUFFER, largest})
			chunks.push_back(chunk);
		for (size_t chunk : chunks) {
			SCOPED_TRACE(std::string(e.what) + ", reads of " + std::to_string(chunk));
			outcome o = feed(bytes, chunk);
			EXPECT_EQ(o.bad, e.bad);
			if (e.bad)
				EXPECT_EQ(o.bad_length, e.bad_length);
			ASSERT_EQ(o.frames, count);
			for (int i = 0; i < count; i++) {
				ASSERT_EQ(o.types[i], (uint8_t)(i % 251)) << "frame " << i;
				ASSERT_EQ(o.payloads[i].size(), (size_t)(i % 9)) << "frame " << i;
				for (size_t k = 0; k < o.payloads[i].size(); k++)
					ASSERT_EQ(o.payloads[i][k], (uint8_t)(i >> (8 * (k % 2))))
						<< "frame " << i;
			}
		}
	}
}

} // namespace
