/* rtsp_headers: the request line and the header lines the RTSP server reads. */
#include "rtsp_headers.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

static const char *skip_blanks(const char *p)
{
	while (*p == ' ' || *p == '\t')
		p++;
	return p;
}

static const char *copy_word(const char *p, char *out, size_t size)
{
	size_t n = 0;
	p = skip_blanks(p);
	while (*p && !isspace((unsigned char)*p)) {
		if (n + 1 < size)
			out[n++] = *p;
		p++;
	}
	out[n] = '\0';
	return p;
}

const char *rtsp_parse_request_line(const char *text, struct rtsp_request_line *line)
{
	const char *p = copy_word(text, line->method, sizeof(line->method));
	p = copy_word(p, line->url, sizeof(line->url));
	return copy_word(p, line->protocol, sizeof(line->protocol));
}

/* The value after `name` when the line starts with it (any case). */
static const char *header_value(const char *line, size_t length, const char *name,
				size_t *value_length)
{
	size_t n = strlen(name);
	// strncasecmp lets "cseq:" and "CSeq:" both match; the value runs to the end of the line, with
	// leading blanks skipped and trailing ones kept.
	if (length < n || strncasecmp(line, name, n) != 0)
		return nullptr;
	const char *v = line + n;
	const char *end = line + length;
	while (v < end && (*v == ' ' || *v == '\t'))
		v++;
	*value_length = (size_t)(end - v);
	return v;
}

/* A decimal number of at most five digits; -1 when there is none. */
static int read_port(const char **pp, const char *end)
{
	const char *p = *pp;
	int value = 0, digits = 0;
	// Reading stops after five digits, so "123456" reads 12345 and leaves "6" unread; "65536" has
	// five digits but is over 65535 and gives -1.
	while (p < end && isdigit((unsigned char)*p) && digits < 5) {
		value = value * 10 + (*p - '0');
		p++;
		digits++;
	}
	*pp = p;
	return digits && value <= 65535 ? value : -1;
}

static void parse_transport_entry(struct rtsp_request_header *h, const char *p, const char *end)
{
	// Entries past RTSP_MAX_TRANSPORTS are ignored, and so are entries that do not start with
	// RTP/AVP, which are not counted either.
	if (h->nb_transports >= RTSP_MAX_TRANSPORTS)
		return;
	while (p < end && (*p == ' ' || *p == '\t'))
		p++;
	if ((size_t)(end - p) < 7 || strncasecmp(p, "RTP/AVP", 7) != 0)
		return;
	struct rtsp_transport *t = &h->transports[h->nb_transports];
	memset(t, 0, sizeof(*t));
	p += 7;
	if (p < end && *p == '/') {
		p++;
		// "RTP/AVP/TCP" selects interleaved delivery; "RTP/AVP", "RTP/AVP/UDP" or any other suffix
		// keeps the memset 0, UDP.
		if ((size_t)(end - p) >= 3 && strncasecmp(p, "TCP", 3) == 0)
			t->lower_transport = 1;
	}
	while (p < end && *p != ';')
		p++;
	while (p < end) {
		p++; /* the ';' */
		const char *param_end = (const char *)memchr(p, ';', (size_t)(end - p));
		if (!param_end)
			param_end = end;
		static const char key[] = "client_port=";
		// The parameter must be longer than the key, so a bare "client_port=" leaves both ports at
		// 0.
		if ((size_t)(param_end - p) > sizeof(key) - 1 &&
		    strncasecmp(p, key, sizeof(key) - 1) == 0) {
			const char *q = p + sizeof(key) - 1;
			int lo = read_port(&q, param_end);
			int hi = lo;
			// "5000-5001" gives min 5000 and max 5001; "5000" alone gives 5000 for both; an
			// unreadable second port drops the pair.
			if (lo >= 0 && q < param_end && *q == '-') {
				q++;
				hi = read_port(&q, param_end);
			}
			if (lo >= 0 && hi >= 0) {
				t->client_port_min = (uint16_t)lo;
				t->client_port_max = (uint16_t)hi;
			}
		}
		p = param_end;
	}
	// The entry counts even without a client_port, with both ports 0.
	h->nb_transports++;
}

void rtsp_parse_header_line(struct rtsp_request_header *h, const char *line, size_t length)
{
	size_t n;
	const char *v;
	if ((v = header_value(line, length, "CSeq:", &n))) {
		char digits[16];
		// At most 15 characters are kept; strtoul stops at the first non-digit and gives 0 when
		// the value does not start with one.
		size_t k = n < sizeof(digits) - 1 ? n : sizeof(digits) - 1;
		memcpy(digits, v, k);
		digits[k] = '\0';
		h->cseq = (uint32_t)strtoul(digits, nullptr, 10);
	} else if ((v = header_value(line, length, "Session:", &n))) {
		// Only the id before any ';' is kept, so "12345;timeout=60" stores "12345", cut to 511
		// characters.
		const char *semi = (const char *)memchr(v, ';', n);
		if (semi)
			n = (size_t)(semi - v);
		if (n > sizeof(h->session) - 1)
			n = sizeof(h->session) - 1;
		memcpy(h->session, v, n);
		h->session[n] = '\0';
	} else if ((v = header_value(line, length, "Transport:", &n))) {
		const char *end = v + n;
		while (v < end) {
			// Each comma-separated entry is parsed on its own, so h->transports keeps the order in
			// which the client listed them.
			const char *comma = (const char *)memchr(v, ',', (size_t)(end - v));
			const char *entry_end = comma ? comma : end;
			parse_transport_entry(h, v, entry_end);
			v = comma ? comma + 1 : end;
		}
	}
}

const char *rtsp_authorization_value(const char *line, size_t length, size_t *value_length)
{
	static const char name[] = "Authorization: ";
	const size_t n = sizeof(name) - 1;
	// Unlike header_value, the name must match exactly in case, with one space after the colon.
	if (length < n || memcmp(line, name, n) != 0)
		return nullptr;
	*value_length = length - n;
	return line + n;
}
