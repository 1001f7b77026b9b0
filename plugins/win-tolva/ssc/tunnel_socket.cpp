#include "ssc/tunnel_socket.h"

#include <obs-module.h>

void tunnel_init(void)
{
	blog(LOG_DEBUG, "tunnel slots: not built yet");
}

void tunnel_socket_close_all(void)
{
}
