/* The HTTP-style pairing and game commands with their XML replies. */
#pragma once

struct client_session;

/* Handles the request in the session; 0, or -1 when the client's player slot
 * does not match its entry (no reply then). */
int http_handle_command(struct client_session *session);
