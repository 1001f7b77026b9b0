/* The framed TCP servers: local on TCP 47990 and one over SIP. */
#pragma once

int tcp_server_start(void);
void tcp_server_stop(void);

#include <stddef.h>
#include <stdint.h>

struct _GSocketConnection;

/* One frame of `frame_type` on the instance's connection: the payload
 * length, or -1. */
int tcp_server_send(struct _GSocketConnection *connection, const void *bytes, size_t length,
		    uint8_t frame_type);
