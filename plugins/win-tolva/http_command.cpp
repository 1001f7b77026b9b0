/* Filled by the pairing work; until then no request is answered. */
#include "http_command.h"

#include <obs-module.h>

int http_handle_command(struct client_session *)
{
	blog(LOG_DEBUG, "http command: not built yet");
	return 0;
}
