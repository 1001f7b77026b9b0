#include "nice_server.h"

#include <obs-module.h>

int nice_server_start(void)
{
	blog(LOG_DEBUG, "nice server: not built yet");
	return 0;
}

void nice_server_stop(void)
{
}

int nice_server_send(struct _GIOStream *, const void *, size_t, uint8_t)
{
	return -1;
}
