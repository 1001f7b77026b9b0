/* The framed TCP servers: local on TCP 47990 and one over SIP (ICE-TCP,
 * tunnel slot 4), each serving one connection at a time in a thread of its
 * own. */
#pragma once

#include <stdint.h>

struct _GSocketConnection;

int tcp_server_start(void);
/* Stops both instances: the begin asks them to stop (each writes what its
 * connection is owed, within 2 s), the end waits for them; other servers
 * can be stopped between the two. tcp_server_stop does both. */
void tcp_server_stop_begin(void);
void tcp_server_stop_end(void);
void tcp_server_stop(void);
/* Queues one frame on the connection of an instance, from any thread, and
 * never waits for the peer: the payload bytes (a payload above 65534 bytes
 * is cut to 65534), or -1 when the connection is unknown or its queue is
 * full (the connection then ends). */
int tcp_server_send(struct _GSocketConnection *connection, const uint8_t *bytes, uint32_t length,
		    uint8_t frame_type);
/* Queues an interleaved media frame (type 5): dropped for a peer that does
 * not keep up (still the payload bytes: as on a lossy link); -1 when the
 * connection is unknown. */
int tcp_server_send_media(struct _GSocketConnection *connection, const uint8_t *bytes,
			  uint32_t length);

/* For tests: the local instance's port (47990 unless set before start; 0
 * picks a free one) and the port it listens on. */
void tcp_server_set_local_port(uint16_t port);
uint16_t tcp_server_local_port(void);
/* For tests: the connection an instance serves, or NULL. */
struct _GSocketConnection *tcp_server_connection(int instance);
