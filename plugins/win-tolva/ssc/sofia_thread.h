/* The SIP runner: the "gmain thread" that keeps the SIP client running for
 * the life of the process, and the busy test for callers. */
#pragma once

#include <glib.h>
#include <netdb.h>

struct plugin_settings;

/* Makes the address of record once and starts the thread once per process.
 * The caller ignores the result. */
int sofia_thread_start(const char *uuid);

/* What one run of the SIP client is given. */
struct sofia_run {
	char *address;
	char *contact;
	char *stun;
	char *proxy;
	char *argv[12];
};
#define SOFIA_RUN_ARGC 11

/* Chooses the local address (the forced one when usable), sets
 * NICE_USE_LOCAL_IP, tells the output, resolves the STUN host and builds the
 * vector. -1 when the host has no address. */
int sofia_run_prepare(struct sofia_run *run, const struct plugin_settings *settings,
		      const char *aor);
void sofia_run_release(struct sofia_run *run);
/* The runner: prepares and runs the client `runs` times (without end when
 * negative), waiting 2 s after a failed start. */
int sofia_runner_loop(GMainLoop *loop, const struct plugin_settings *settings, const char *aor,
		      int runs);

/* The forced local address when local_ip is bindable here (g_free it). */
char *get_forced_local_ip(const char *local_ip);
void notify_local_ip_change(const char *ip);
/* The numeric text of the last public address the host resolves to, or
 * NULL (g_free it). */
char *resolveHostName(const char *host);
char *resolve_last_public(const struct addrinfo *list);

/* 1 when the caller ("user@host") cannot be served now. */
int tunnel_is_busy(int second_player, const char *caller_id);
