/* The seven tunnel slots that receive ICE-negotiated sockets. */
#pragma once

struct _GSocket;

void tunnel_init(void);
void tunnel_socket_close_all(void);
/* 0 when the slot holds a socket, 1 when the time ran out, -1 when woken
 * without one. */
int tunnel_socket_wait(int slot, double seconds);
/* A new reference to the slot's socket, or NULL. */
struct _GSocket *tunnel_socket_get(int slot);
void tunnel_socket_close(int slot);
