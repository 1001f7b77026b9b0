/* The service's HTTPS interface: token checks and reports. Requests run in
 * threads of their own; the callback runs there after the reply. */
#pragma once

#include <stdbool.h>

typedef bool (*host_request_done)(void *param);

/* Checks the tokens known to the host, and the caller's when both
 * identities are given. */
void host_checker(const char *identity_a, const char *identity_b, host_request_done done,
		  void *param);
/* Reports a JSON body (or none) for a player's token. */
void host_reporter(const char *token, const char *body, host_request_done done, void *param);
