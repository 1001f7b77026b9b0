/* The output settings hook, the client sessions and the session reports. */
#pragma once

#include <stdbool.h>

int http_session_init(void);
int http_session_cleanup(void);

struct client_session;
/* Reports a play session to the service when an RTSP client starts or ends. */
void report_session_status(struct client_session *session, bool connected, int played_seconds);

/* Remembers libobs total and lagged frame counts for the reports. */
void frame_counters_snapshot(void);
