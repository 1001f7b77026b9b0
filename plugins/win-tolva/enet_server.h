/* The three ENet server instances: 0 local on UDP 47990, 1 and 2 the first
 * and second remote player over the sockets of tunnel slots 1 and 6. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#define ENET_SERVER_COUNT 3
#define ENET_SERVER_PORT 47990

struct _ENetPeer;

/* The 32-bit data of a peer's connect request: what the peer carries. */
enum enet_connect_type {
	ENET_CONNECT_RTSP = 1,
	ENET_CONNECT_CONTROL = 2,
	ENET_CONNECT_HTTP = 3,
	ENET_CONNECT_SIP_MEDIA = 4,
	ENET_CONNECT_RTSP_CONTROL = 5, /* channel 0 RTSP, other channels control */
};

/* Starts the network side of a new output: tunnel slots, control slots,
 * client sessions, the ENet instances and the SIP runner. Returns 0. */
int enet_server_start(void);
/* Stops and joins the three instances, then frees control and sessions.
 * The begin asks them to stop (each delivers what it owes, within 2 s),
 * the end joins them and frees; other servers can be stopped between the
 * two. */
void enet_server_stop_begin(void);
void enet_server_stop_end(void);
void enet_server_stop(void);

int enet_server_instance_start(int instance);
void enet_server_instance_stop(int instance);

/* Queues a reliable copy of bytes on the peer's channel, holding the
 * instance's host mutex; it leaves at the next service round. 0, or -1 when
 * the peer cannot take it.
 * The user data of every peer carrying an RTSP client (types 1 and 5) is the
 * instance's host mutex (a recursive pthread_mutex_t): lock it around any
 * ENet call on such a peer from another thread. */
int enet_server_send(int instance, struct _ENetPeer *peer, uint8_t channel, const void *bytes,
		     size_t length);
/* The peer's native address; false when there is none. */
bool enet_server_peer_address(struct _ENetPeer *peer, struct sockaddr_storage *address);
