#include "ssc/tunnel_socket.h"

#include <gio/gio.h>
#include <obs-module.h>

void tunnel_init(void)
{
	blog(LOG_DEBUG, "tunnel slots: not built yet");
}

void tunnel_socket_close_all(void)
{
}

int tunnel_socket_wait(int, double seconds)
{
	g_usleep((gulong)(seconds * G_USEC_PER_SEC));
	return 1;
}

struct _GSocket *tunnel_socket_get(int)
{
	return nullptr;
}

void tunnel_socket_close(int)
{
}
