/* The seven tunnel slots that receive ICE-negotiated sockets. */
#pragma once

void tunnel_init(void);
void tunnel_socket_close_all(void);

#include <stdbool.h>
#include <sys/socket.h>

struct _GSocket;

/* Slots 1 to 6: a new reference to the installed socket, or NULL. */
struct _GSocket *tunnel_socket_get(int slot);
/* Slots 1 to 6 holding a socket: copies the remote end's native address
 * (128 bytes); otherwise false and the buffer is untouched. */
bool tunnel_socket_get_peer_address(int slot, struct sockaddr_storage *address);
