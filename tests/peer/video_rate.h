// A player's video as it arrives, to compare rates within one run: when each
// RTP packet came and which carried a key frame; rates are counted over
// whole seconds.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using steady = std::chrono::steady_clock;

// Whether an RTP packet of our video carries (the start of) a key frame:
// an IDR slice or the parameter sets before it, alone, aggregated or as
// the first fragment.
inline bool carries_key(const uint8_t *rtp, size_t n)
{
	if (n < 12)
		return false;
	size_t at = 12 + 4 * (rtp[0] & 0x0F) + ((rtp[0] & 0x10) ? 20 : 0);
	if (n <= at + 1)
		return false;
	const uint8_t *p = rtp + at;
	size_t len = n - at;
	auto key = [](uint8_t nal) { return (nal & 0x1F) == 5 || (nal & 0x1F) == 7; };
	switch (p[0] & 0x1F) {
	case 24:
		for (size_t i = 1; i + 2 < len;) {
			size_t size = (size_t)p[i] << 8 | p[i + 1];
			if (size && key(p[i + 2]))
				return true;
			i += 2 + size;
		}
		return false;
	case 28:
		return len >= 2 && (p[1] & 0x80) && key(p[1]);
	default:
		return key(p[0]);
	}
}

// When each video packet of a player arrived, and which carried a key frame.
struct video_timeline {
	std::mutex m;
	std::vector<steady::time_point> packets, keys;

	void add(const uint8_t *rtp, size_t n)
	{
		bool key = carries_key(rtp, n);
		std::lock_guard<std::mutex> lock(m);
		packets.push_back(steady::now());
		if (key)
			keys.push_back(packets.back());
	}
	size_t count()
	{
		std::lock_guard<std::mutex> lock(m);
		return packets.size();
	}
	// Packets per second over the whole seconds from `from` on.
	double rate(steady::time_point from, int seconds)
	{
		steady::time_point to = from + std::chrono::seconds(seconds);
		std::lock_guard<std::mutex> lock(m);
		size_t n = 0;
		for (steady::time_point t : packets)
			n += t >= from && t < to;
		return (double)n / seconds;
	}
	// Packets in each whole second from `from` on, as text ("30 29 ...").
	std::string per_second(steady::time_point from, int seconds)
	{
		std::vector<int> n(seconds, 0);
		std::lock_guard<std::mutex> lock(m);
		for (steady::time_point t : packets) {
			auto at = std::chrono::duration_cast<std::chrono::seconds>(t - from).count();
			if (t >= from && at < seconds)
				n[at]++;
		}
		std::string out;
		for (int c : n)
			out += (out.empty() ? "" : " ") + std::to_string(c);
		return out;
	}
	bool key_after(steady::time_point t)
	{
		std::lock_guard<std::mutex> lock(m);
		for (steady::time_point k : keys)
			if (k > t)
				return true;
		return false;
	}
};

// Waits until the window of `seconds` from `from` has passed: a rate is
// measured over it.
inline void window_passes(steady::time_point from, int seconds)
{
	std::this_thread::sleep_until(from + std::chrono::seconds(seconds));
}

