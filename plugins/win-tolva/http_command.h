/* The HTTP-style pairing and game commands with their XML replies. */
#pragma once

#include <stdbool.h>
#include <stddef.h>

struct client_session;

#define HTTP_PARAM_MAX 260

/* Handles the request in the session; 0, or -1 when the client's player slot
 * does not match its entry (no reply then). In a session whose carrier
 * answers later (`answers_later`), a /cancel leaves no reply yet: its answer
 * is owed until the carrier takes it with http_command_answer, which it does
 * before it hands the session its next request. */
int http_handle_command(struct client_session *session);
/* Whether the session owes its client an answer, and whether that answer can
 * be taken without waiting. */
bool http_command_owes(const struct client_session *session);
bool http_command_answer_ready(const struct client_session *session);
/* Puts the owed answer in the session's reply (waiting for its work if need
 * be); the carrier sends it as any reply. Nothing when none is owed. */
void http_command_answer(struct client_session *session);

/* The request (of `length` bytes) is at least as long as `path` and begins
 * with it. */
bool path_matches(const char *path, const char *request, size_t length);
/* The value of `name` in the query (no percent-decoding); the last item wins,
 * a value of more than 259 characters counts as absent. */
bool query_get_param(const char *query, const char *name, char out[HTTP_PARAM_MAX]);

const char *get_host_name(void);
const char *get_local_ip(void);
/* The hardware address of the interface holding `local_ip`, "" when none. */
const char *get_mac_address(const char *local_ip);

/* The request as it may be logged: the client id cut short, the salt
 * hidden. Writes at most `size` bytes. */
void http_request_redact(const char *request, size_t length, char *out, size_t size);
