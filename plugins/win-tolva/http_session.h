/* The output settings hook, the client sessions and the session reports. */
#pragma once

struct paired_host;

int http_session_init(void);
int http_session_cleanup(void);

/* Remembers libobs total and lagged frame counts for the reports. */
void frame_counters_snapshot(void);

/* Reports the error word (a const char *) for the paired host to the service,
 * at most once per paired host; a paired_host_foreach_timed callback. */
void report_error(void *word, struct paired_host *entry);
