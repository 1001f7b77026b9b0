#include "string_helpers.h"

#include <ctype.h>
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

char *strtok_trim(char *text, const char *delimiters)
{
	char *token = strtok(text, delimiters);
	return token ? str_trim(token) : NULL;
}

char *str_trim(char *text)
{
	while (isspace((unsigned char)*text))
		text++;
	char *end = text + strlen(text);
	while (end > text && isspace((unsigned char)end[-1]))
		end--;
	*end = '\0';
	return text;
}
