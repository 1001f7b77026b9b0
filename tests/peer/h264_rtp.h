// A player's view of our H.264/HEVC RTP: the payload after the RTP header and
// the 20-byte video header (announced by the extension bit), turned back into
// Annex-B NAL units: single units, STAP-A aggregates and FU-A fragments.
// FU-A keeps every byte of the unit, so an HEVC stream comes back whole too.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// Appends the NAL units (or the unit fragment) one RTP packet carries.
inline void h264_rtp_append(const uint8_t *rtp, size_t n, std::string &bytes)
{
	if (n < 12)
		return;
	size_t at = 12 + 4 * (rtp[0] & 0x0F) + ((rtp[0] & 0x10) ? 20 : 0);
	if (n <= at + 1)
		return;
	const uint8_t *p = rtp + at;
	size_t len = n - at;
	const std::string start("\0\0\0\1", 4);
	switch (p[0] & 0x1F) {
	case 24: // STAP-A: 16-bit sizes and units
		for (size_t i = 1; i + 2 <= len;) {
			size_t size = (size_t)p[i] << 8 | p[i + 1];
			if (i + 2 + size > len)
				break;
			bytes += start + std::string((const char *)p + i + 2, size);
			i += 2 + size;
		}
		break;
	case 28: // FU-A: the unit's first byte from indicator and header
		if (len < 3)
			break;
		if (p[1] & 0x80)
			bytes += start + (char)((p[0] & 0xE0) | (p[1] & 0x1F));
		bytes.append((const char *)p + 2, len - 2);
		break;
	default:
		bytes += start + std::string((const char *)p, len);
	}
}
