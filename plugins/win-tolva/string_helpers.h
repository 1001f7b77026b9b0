/* Small helpers on plain C strings. */
#pragma once

#include <stdbool.h>
#include <stddef.h>

/* False when either is NULL or the suffix is longer than the text. */
bool str_ends_with(const char *text, const char *suffix);
bool str_starts_with(const char *text, const char *prefix);
/* The next strtok token of text (NULL to continue), trimmed; NULL when none. */
char *strtok_trim(char *text, const char *delimiters);
/* Cuts trailing white space in place; returns the first non-space byte. */
char *str_trim(char *text);
/* Writes the n bytes of src into out (size bytes, always terminated) with
 * every control byte and the backslash escaped (backslash-r, -n, -t, a
 * doubled backslash, backslash-x and two hex digits), so outside text cannot
 * start or forge a line of the log. Cut at a whole escape. Returns out. */
char *str_escape_controls(char *out, size_t size, const char *src, size_t n);
