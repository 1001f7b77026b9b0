// KCP engines under test: an engine that records what it outputs, the wire
// form of segments, decoded and built by hand, and the pseudo-random numbers
// of the simulated links.
#pragma once

#include "kcp.h"

#include <cstdint>
#include <string>
#include <vector>

struct kcp_wire_segment {
	uint32_t conv = 0, cmd = KCP_CMD_PUSH, frg = 0, wnd = 128, ts = 0, sn = 0, una = 0;
	std::string data;
	// Overrides the length field when not negative.
	int64_t claimed_len = -1;
};

inline void kcp_put32(std::string &out, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		out += (char)(v >> (8 * i));
}

inline std::string kcp_encode(const std::vector<kcp_wire_segment> &segs)
{
	std::string out;
	for (const auto &s : segs) {
		kcp_put32(out, s.conv);
		out += (char)s.cmd;
		out += (char)s.frg;
		out += (char)s.wnd;
		out += (char)(s.wnd >> 8);
		kcp_put32(out, s.ts);
		kcp_put32(out, s.sn);
		kcp_put32(out, s.una);
		kcp_put32(out, s.claimed_len >= 0 ? (uint32_t)s.claimed_len : (uint32_t)s.data.size());
		out += s.data;
	}
	return out;
}

inline uint32_t kcp_get(const std::string &d, size_t off, int bytes)
{
	uint32_t v = 0;
	for (int i = 0; i < bytes; i++)
		v |= (uint32_t)(uint8_t)d[off + i] << (8 * i);
	return v;
}

// Every segment of a well-formed datagram.
inline std::vector<kcp_wire_segment> kcp_decode(const std::string &d)
{
	std::vector<kcp_wire_segment> segs;
	size_t off = 0;
	while (off + KCP_OVERHEAD <= d.size()) {
		kcp_wire_segment s;
		s.conv = kcp_get(d, off, 4);
		s.cmd = kcp_get(d, off + 4, 1);
		s.frg = kcp_get(d, off + 5, 1);
		s.wnd = kcp_get(d, off + 6, 2);
		s.ts = kcp_get(d, off + 8, 4);
		s.sn = kcp_get(d, off + 12, 4);
		s.una = kcp_get(d, off + 16, 4);
		uint32_t len = kcp_get(d, off + 20, 4);
		s.data = d.substr(off + KCP_OVERHEAD, len);
		off += KCP_OVERHEAD + len;
		segs.push_back(s);
	}
	return segs;
}

// An engine whose datagrams are recorded.
struct recorded_kcp {
	KcpControlBlock *kcp;
	std::vector<std::string> datagrams;
	std::vector<std::string> logs;

	explicit recorded_kcp(uint32_t conv = 0)
	{
		kcp = kcp_create(conv, this);
		kcp_set_output(kcp, [](const char *buf, int len, KcpControlBlock *, void *user) {
			static_cast<recorded_kcp *>(user)->datagrams.emplace_back(buf, len);
			return len;
		});
		kcp->writelog = [](const char *log, KcpControlBlock *, void *user) {
			static_cast<recorded_kcp *>(user)->logs.emplace_back(log);
		};
	}
	~recorded_kcp() { kcp_release(kcp); }
	recorded_kcp(const recorded_kcp &) = delete;
	recorded_kcp &operator=(const recorded_kcp &) = delete;

	// The segments output since the last call.
	std::vector<kcp_wire_segment> take()
	{
		std::vector<kcp_wire_segment> all;
		for (const auto &d : datagrams)
			for (auto &s : kcp_decode(d))
				all.push_back(s);
		datagrams.clear();
		return all;
	}
	int input(const std::vector<kcp_wire_segment> &segs)
	{
		std::string d = kcp_encode(segs);
		return kcp_input(kcp, d.data(), (long)d.size());
	}
	std::string recv()
	{
		int size = kcp_peek_size(kcp);
		if (size < 0)
			return "<none>";
		std::string out(size, '\0');
		int n = kcp_recv(kcp, out.data(), size);
		return n == size ? out : "<recv " + std::to_string(n) + ">";
	}
};

// Deterministic pseudo-random numbers (xorshift) for links that lose,
// delay and reorder.
struct prng {
	uint64_t s;
	uint32_t next()
	{
		s ^= s << 13;
		s ^= s >> 7;
		s ^= s << 17;
		return (uint32_t)(s >> 11);
	}
	uint32_t below(uint32_t n) { return next() % n; }
};
