// Control messages as players send them, for the tests of the dispatcher
// and of the transports that carry it.
#pragma once

#include "pad_front.h"

#include <stddef.h>
#include <stdint.h>
#include <vector>

namespace control_messages {

inline void put_be16(std::vector<uint8_t> &m, size_t at, int v)
{
	m[at] = (uint8_t)(v >> 8);
	m[at + 1] = (uint8_t)v;
}

inline void put_le16(std::vector<uint8_t> &m, size_t at, int v)
{
	m[at] = (uint8_t)v;
	m[at + 1] = (uint8_t)(v >> 8);
}

// An input message (type 0x0207) of `length` bytes, zero after the type.
inline std::vector<uint8_t> input(uint32_t input_type, size_t length)
{
	std::vector<uint8_t> m(length, 0);
	m[0] = 0x07;
	m[1] = 0x02;
	m[6] = (uint8_t)(input_type >> 24);
	m[7] = (uint8_t)(input_type >> 16);
	m[8] = (uint8_t)(input_type >> 8);
	m[9] = (uint8_t)input_type;
	return m;
}

// action 4 releases, anything else presses.
inline std::vector<uint8_t> key(uint8_t action, uint8_t vk, uint8_t modifiers)
{
	auto m = input(0x0A, 18);
	m[10] = action;
	m[15] = vk;
	m[17] = modifiers;
	return m;
}

inline std::vector<uint8_t> move(bool relative, int x, int y)
{
	auto m = input(0x08, 18);
	m[13] = relative ? 1 : 0;
	put_be16(m, 14, x);
	put_be16(m, 16, y);
	return m;
}

// action 8 presses, anything else releases.
inline std::vector<uint8_t> button(uint8_t action, uint32_t b)
{
	auto m = input(0x05, 15);
	m[10] = action;
	m[14] = (uint8_t)b;
	return m;
}

inline std::vector<uint8_t> wheel(int h, int v)
{
	auto m = input(0xA0, 18);
	put_be16(m, 14, h);
	put_be16(m, 16, v);
	return m;
}

inline std::vector<uint8_t> gamepad(const XINPUT_GAMEPAD &s)
{
	auto m = input(0x1E, 34);
	put_le16(m, 22, s.wButtons);
	m[24] = s.bLeftTrigger;
	m[25] = s.bRightTrigger;
	put_le16(m, 26, s.sThumbLX);
	put_le16(m, 28, s.sThumbLY);
	put_le16(m, 30, s.sThumbRX);
	put_le16(m, 32, s.sThumbRY);
	return m;
}

// A message of another type: its two type bytes, then `rest`.
inline std::vector<uint8_t> message(uint16_t type, std::vector<uint8_t> rest = {})
{
	rest.insert(rest.begin(), {(uint8_t)type, (uint8_t)(type >> 8)});
	return rest;
}

} // namespace control_messages
