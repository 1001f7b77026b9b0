/*
 * Byte-wise helpers on C strings; none allocate, and trimming and escaping work in place or in the
 * caller's buffer.
 */
#include "string_helpers.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

bool str_ends_with(const char *text, const char *suffix)
{
	if (!text || !suffix)
		return false;
	size_t text_len = strlen(text);
	size_t suffix_len = strlen(suffix);
	if (suffix_len > text_len)
		return false;
	return memcmp(text + text_len - suffix_len, suffix, suffix_len) == 0;
}

bool str_starts_with(const char *text, const char *prefix)
{
	if (!text || !prefix)
		return false;
	size_t prefix_len = strlen(prefix);
	if (prefix_len > strlen(text))
		return false;
	return memcmp(text, prefix, prefix_len) == 0;
}

// Relies on strtok's single static position, so one tokenising pass must not be interleaved with
// another strtok pass.
char *strtok_trim(char *text, const char *delimiters)
{
	char *token = strtok(text, delimiters);
	return token ? str_trim(token) : NULL;
}

char *str_trim(char *text)
{
	// Text must be non-NULL; leading space is skipped by moving the returned pointer, and an
	// all-space string ends as an empty one.
	while (isspace((unsigned char)*text))
		text++;
	char *end = text + strlen(text);
	while (end > text && isspace((unsigned char)end[-1]))
		end--;
	*end = '\0';
	return text;
}

char *str_escape_controls(char *out, size_t size, const char *src, size_t n)
{
	if (!out || size == 0)
		return out;
	size_t w = 0;
	for (size_t i = 0; i < n && src; i++) {
		unsigned char c = (unsigned char)src[i];
		// Five bytes hold the longest escape, backslash x and two hex digits, plus snprintf's
		// terminator.
		char piece[5];
		size_t len;
		switch (c) {
		case '\r': len = (size_t)snprintf(piece, sizeof(piece), "\\r"); break;
		case '\n': len = (size_t)snprintf(piece, sizeof(piece), "\\n"); break;
		case '\t': len = (size_t)snprintf(piece, sizeof(piece), "\\t"); break;
		case '\\': len = (size_t)snprintf(piece, sizeof(piece), "\\\\"); break;
		default:
			if (c < 0x20 || c == 0x7f) {
				len = (size_t)snprintf(piece, sizeof(piece), "\\x%02x", c);
			} else {
				piece[0] = (char)c;
				len = 1;
			}
		}
		// The >= keeps a byte for the terminator: with size 4 and w 2, a two-byte escape is
		// refused, so the output never ends mid-escape.
		if (w + len >= size)
			break;
		memcpy(out + w, piece, len);
		w += len;
	}
	out[w] = 0;
	return out;
}
