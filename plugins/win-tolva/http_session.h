/* The output settings hook, the client sessions and the session reports. */
#pragma once

#include <obs.h>

#include <stdbool.h>
#include <stdint.h>

struct client_session;
struct paired_host;

int http_session_init(void);
int http_session_cleanup(void);

struct client_session;
/* Reports a play session to the service when an RTSP client starts or ends. */
void report_session_status(struct client_session *session, bool connected, int played_seconds);

/* Remembers libobs total and lagged frame counts for the reports. */
void frame_counters_snapshot(void);

/* Handler of the output's "updated" (data: the output); called once with no
 * calldata at start. */
void on_output_settings_updated(void *output, calldata_t *cd);
/* Tells the host application which client the match code paired; the
 * code was consumed when it matched. */
void notify_matched_client(struct client_session *session);
/* Tells the host application that its match code was used up by wrong
 * codes: the emptied `match_code` key. */
void notify_match_code_cleared(void);

void on_source_load(void *data, calldata_t *cd);
void on_source_save(void *data, calldata_t *cd);
void on_source_activate(void *data, calldata_t *cd);
void on_source_remove(void *data, calldata_t *cd);

/* Reports an error word once per time-limited entry; 0. */
int report_error(const char *word, struct paired_host *entry);
void report_session_status(struct client_session *session, bool connected, int played_seconds);
/* Completion of the reports and the session checks: nothing to do. */
bool session_report_done(void *param);

/* The host's uuid as first set by the host application, or "". */
const char *host_uuid_get(void);
/* The ICE port range. */
void ice_port_range_get(uint16_t *port_from, uint16_t *port_to);

/* Where the reports go; NULL restores the service client. For tests. */
void http_session_set_reporter(void (*reporter)(const char *token, const char *body,
						bool (*done)(void *), void *param));
