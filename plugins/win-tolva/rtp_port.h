/* UDP media ports of the RTSP clients and the hole punching that learns the
 * port a client's NAT shows. */
#pragma once

#include "rtsp_client.h"

struct _GSocket;

int rtp_open_port(struct rtsp_client *client, int stream);
/* Tunnel slot 2 (video) or 3 (audio) for a client over SIP when the slot
 * holds a socket, else a new IPv4 UDP socket on a free port. */
struct _GSocket *rtp_socket_for_stream(struct rtsp_client *client, int stream);
void rtp_close_ports(struct rtsp_client *client, int stream);
/* Thread body, started by the audio PLAY of an ENet client with UDP media. */
void *punching_hole_thread(void *client);
