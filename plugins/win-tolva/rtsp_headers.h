/* The RTSP request line and the header lines the server uses: CSeq, Session
 * and Transport (names matched without case at the start of a line). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#define RTSP_MAX_TRANSPORTS 8

struct rtsp_transport {
	uint32_t lower_transport; /* 0 UDP, 1 TCP */
	uint16_t client_port_min;
	uint16_t client_port_max;
};

struct rtsp_request_header {
	uint32_t cseq;
	char session[512];
	struct rtsp_transport transports[RTSP_MAX_TRANSPORTS];
	int nb_transports;
};

struct rtsp_request_line {
	char method[32];
	char url[1024];
	char protocol[32];
};

/* Reads the three words of the request line; the position after the
 * protocol word. */
const char *rtsp_parse_request_line(const char *text, struct rtsp_request_line *line);
/* Adds what one header line (without CR or LF) says to the header. */
void rtsp_parse_header_line(struct rtsp_request_header *header, const char *line, size_t length);
/* The value of an "Authorization: " line, or NULL when the line is none. */
const char *rtsp_authorization_value(const char *line, size_t length, size_t *value_length);
