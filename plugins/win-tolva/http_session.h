/* The output settings hook, the client sessions and the session reports. */
#pragma once

int http_session_init(void);
int http_session_cleanup(void);

/* Remembers libobs total and lagged frame counts for the reports. */
void frame_counters_snapshot(void);

#include <stdbool.h>

struct client_session;

/* Tells the service that a session's stream started or ended, with the
 * seconds played. */
void report_session_status(struct client_session *session, bool connected, int played);
