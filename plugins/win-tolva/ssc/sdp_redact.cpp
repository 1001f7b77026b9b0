/* sdp_redact: secrets of a session description kept out of the log. */
#include "ssc/sdp_redact.h"

#include <glib.h>

#include <string.h>

/* Appends one line (without its end) with its secret replaced. */
static void append_line(GString *out, const char *line, size_t length)
{
	static const char ice_pwd[] = "a=ice-pwd:";
	if (length >= sizeof(ice_pwd) - 1 && strncmp(line, ice_pwd, sizeof(ice_pwd) - 1) == 0) {
		g_string_append(out, ice_pwd);
		g_string_append(out, "***");
		return;
	}
	if (length >= 7 && strncmp(line, "a=relay", 7) == 0) {
		/* "a=relay address port user password": everything from the
		 * fifth field on goes. */
		size_t fields = 1, i = 0;
		for (; i < length; i++)
			if ((line[i] == ' ' || (i == 7 && line[i] == ':')) && ++fields == 5)
				break;
		g_string_append_len(out, line, (gssize)i);
		if (i < length)
			g_string_append(out, " ***");
		return;
	}
	g_string_append_len(out, line, (gssize)length);
}

char *sdp_redact(const char *sdp)
{
	if (!sdp)
		return NULL;
	GString *out = g_string_new(NULL);
	const char *p = sdp;
	while (*p) {
		size_t length = strcspn(p, "\r\n");
		append_line(out, p, length);
		p += length;
		size_t ends = strspn(p, "\r\n");
		g_string_append_len(out, p, (gssize)ends);
		p += ends;
	}
	return g_string_free(out, FALSE);
}
