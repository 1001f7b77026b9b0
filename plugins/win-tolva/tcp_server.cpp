#include "tcp_server.h"

#include <obs-module.h>

int tcp_server_start(void)
{
	blog(LOG_DEBUG, "tcp server: not built yet");
	return 0;
}

void tcp_server_stop(void)
{
}

int tcp_server_send(struct _GSocketConnection *, const void *, size_t, uint8_t)
{
	return -1;
}
