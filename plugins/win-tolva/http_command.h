/* The HTTP-style pairing and game commands with their XML replies. */
#pragma once

#include <stdbool.h>
#include <stddef.h>

struct client_session;

#define HTTP_PARAM_MAX 260

/* Handles the request in the session; 0, or -1 when the client's player slot
 * does not match its entry (no reply then). */
int http_handle_command(struct client_session *session);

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
