/* The seven tunnel slots that receive ICE-negotiated sockets. */
#pragma once

void tunnel_init(void);
void tunnel_socket_close_all(void);
