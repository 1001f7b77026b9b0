/* The table of paired and invited clients, kept in paired.ini, and the
 * host's match code. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

struct paired_host {
	char uuid[260];
	char name[260];
	int64_t add_time;
	int64_t duration; /* -1 permanent */
	uint32_t membership;
	uint32_t player;
	uint32_t error_reports;
};

/* 0 unknown, 1 time-limited and running, 2 permanent, -1 time-limited and
 * ended; copies the entry to `out` when given. */
int paired_host_find(const char *uuid, struct paired_host *out);
bool paired_host_add(const struct paired_host *entry, bool save);
bool paired_host_update_by_token(const char *uuid, int64_t duration, uint32_t membership);
bool paired_host_foreach_timed(void (*callback)(void *arg, struct paired_host *entry), void *arg);
bool paired_host_has_live_guest(void);
bool load_matched_host(void);
bool match_code_is_set(void);
void match_code_clear(void);
