/* The host's log as text: every libobs log line is kept (the latest 1 MiB)
 * and still printed as before. The module asks for it through the exported
 * tolva_host_syslog. */
#pragma once

#include <stddef.h>

void host_log_capture_start(void);

extern "C" size_t tolva_host_syslog(char *out, size_t size);
