/* The framed TCP servers: local on TCP 47990 and one over SIP (ICE-TCP,
 * tunnel slot 4), each serving one connection at a time in a thread of its
 * own. */
#pragma once

#include <stdint.h>

struct _GSocketConnection;

int tcp_server_start(void);
void tcp_server_stop(void);
/* Sends one frame on the connection of an instance, from any thread: the
 * payload bytes sent (a payload above 65534 bytes is cut to 65534), or -1. */
int tcp_server_send(struct _GSocketConnection *connection, const uint8_t *bytes, uint32_t length,
		    uint8_t frame_type);

/* For tests: the local instance's port (47990 unless set before start; 0
 * picks a free one) and the port it listens on. */
void tcp_server_set_local_port(uint16_t port);
uint16_t tcp_server_local_port(void);
/* For tests: the connection an instance serves, or NULL. */
struct _GSocketConnection *tcp_server_connection(int instance);
