/* The three ENet server instances: local on UDP 47990, two over SIP. */
#pragma once

/* Starts the network side of a new output: tunnel slots, control slots,
 * client sessions, the ENet instances and the SIP runner. Returns 0. */
int enet_server_start(void);
/* Stops and joins the three instances, then frees control and sessions. */
void enet_server_stop(void);

int enet_server_instance_start(int instance);
void enet_server_instance_stop(int instance);

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

struct _ENetPeer;

/* Queues a reliable packet of a copy of the bytes on the peer's channel
 * under the instance's host mutex: 0, or -1 when the peer cannot take it.
 * Instance -1: the host mutex kept in the peer's user data (peers that
 * carry an RTSP client); -1 when the peer holds none. */
int enet_server_send(int instance, struct _ENetPeer *peer, uint8_t channel, const void *bytes,
		     size_t length);
/* The peer's native address; false when there is none. */
bool enet_server_peer_address(struct _ENetPeer *peer, struct sockaddr_storage *address);
