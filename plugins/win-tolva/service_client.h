/* The service's HTTPS interface: token checks and reports. Requests run in
 * threads of their own; the callback runs there after the reply. */
#pragma once

#include <stdbool.h>
#include <string>

typedef bool (*host_request_done)(void *param);

/* Checks the tokens known to the host, and the caller's when both
 * identities are given. True when the check was started: its callback runs
 * once it has ended, answered or not (a transfer ends within 10 s). False
 * when nothing was sent and the callback will not run: no token to check,
 * or as many checks in flight as the host allows. */
bool host_checker(const char *identity_a, const char *identity_b, host_request_done done,
		  void *param);
/* Reports a JSON body (or none) for a player's token. */
void host_reporter(const char *token, const char *body, host_request_done done, void *param);
/* Sends the host application's log, redacted, for a player's token. */
void host_status(const char *token);
/* Reports a JSON body to the game data interface, in the calling thread. */
void game_reporter(const char *body);

/* The service ordered a reboot and its delay has passed. */
bool host_reboot_requested(void);
/* When the module goes: the requests running end their transfers and waits
 * at once (failed), each request thread is waited for, and no request
 * starts after. */
void service_client_stop(void);
/* When the module is loaded (again, in the same process): requests start
 * again. */
void service_client_resume(void);
void host_reboot_request_clear(void);

/* A new nonce: the decimal product of two random numbers from 0 to 32767. */
void host_request_nonce(char out[16]);

/* The body of the log report: {"sys": text} as JSON, with every secret the
 * host knows (paired ids, service tokens, the match code, and `token`)
 * replaced, cut to its most recent part so the whole object stays within
 * 4095 bytes. */
std::string host_status_body(const char *log_text, const char *token);

/* The log report goes out once per process; tests start over. */
void host_status_reset_for_test(void);

/* The file of trusted certificate authorities for the service, from the
 * environment variable TOLVA_SERVICE_CA when set (test services), else the
 * system's. */
const char *host_request_ca_file(void);
