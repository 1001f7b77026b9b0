/*
 * Converts between hexadecimal text and bytes, decoding in place or encoding into a caller's
 * buffer.
 */
#include "hex.h"

static uint8_t hex_digit_value(char c)
{
	if (c >= '0' && c <= '9')
		return (uint8_t)(c - '0');
	if (c >= 'A' && c <= 'F')
		return (uint8_t)(c - 'A' + 10);
	if (c >= 'a' && c <= 'f')
		return (uint8_t)(c - 'a' + 10);
	return 0;
}

void hex_to_bytes(char *text, size_t length)
{
	size_t count = length / 2;
	for (size_t i = 0; i < count; i++)
		text[i] = (char)(hex_digit_value(text[2 * i]) << 4 | hex_digit_value(text[2 * i + 1]));
	text[count] = '\0';
}

void bytes_to_hex(const uint8_t *bytes, size_t count, char *out)
{
	static const char digits[] = "0123456789abcdef";
	for (size_t i = 0; i < count; i++) {
		// High nibble first: 0xa7 becomes "a7".
		out[2 * i] = digits[bytes[i] >> 4];
		out[2 * i + 1] = digits[bytes[i] & 0x0f];
	}
	out[2 * count] = '\0';
}
