/* Hexadecimal text of bytes, both ways. */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* In place: each pair of characters of text becomes one byte (high digit
 * first, characters other than hex digits count as 0, an odd last character
 * is dropped); a NUL follows at index length / 2. */
void hex_to_bytes(char *text, size_t length);
/* Two lower-case digits per byte and a NUL; out holds 2 * count + 1. */
void bytes_to_hex(const uint8_t *bytes, size_t count, char *out);
