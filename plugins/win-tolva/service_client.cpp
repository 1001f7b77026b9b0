/* Filled by the service client work; until then nothing is sent. */
#include "service_client.h"

#include <obs-module.h>

void host_checker(const char *, const char *, host_request_done, void *)
{
	blog(LOG_DEBUG, "host_checker: service client not built yet");
}

void host_reporter(const char *, const char *, host_request_done, void *)
{
	blog(LOG_DEBUG, "host_reporter: service client not built yet");
}
