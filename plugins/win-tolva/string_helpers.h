/* Small helpers on plain C strings. */
#pragma once

#include <stdbool.h>

/* False when either is NULL or the suffix is longer than the text. */
bool str_ends_with(const char *text, const char *suffix);
bool str_starts_with(const char *text, const char *prefix);
/* The next strtok token of text (NULL to continue), trimmed; NULL when none. */
char *strtok_trim(char *text, const char *delimiters);
/* Cuts trailing white space in place; returns the first non-space byte. */
char *str_trim(char *text);
