#include "ssc/tunnel_socket.h"

#include <obs-module.h>

void tunnel_init(void)
{
	blog(LOG_DEBUG, "tunnel slots: not built yet");
}

void tunnel_socket_close_all(void)
{
}

struct _GSocket *tunnel_socket_get(int)
{
	return nullptr;
}

bool tunnel_socket_get_peer_address(int, struct sockaddr_storage *)
{
	return false;
}
