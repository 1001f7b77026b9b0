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
/* True when appended; false when the uuid is known. With save, paired.ini is
 * rewritten either way. */
bool paired_host_add(const struct paired_host *entry, bool save);
bool paired_host_update_by_token(const char *uuid, int64_t duration, uint32_t membership);
/* Calls back, last entry first, for the running or ended time-limited entries
 * of player 0 with the table locked: the callback must not use the table. */
bool paired_host_foreach_timed(void (*callback)(void *arg, struct paired_host *entry), void *arg);
bool paired_host_has_live_guest(void);
/* Calls back with every text that must not leave the host: each entry's
 * uuid, each time-limited entry's service token, and the match code. The
 * table is locked: the callback must not use it. */
void paired_hosts_foreach_secret(void (*callback)(void *arg, const char *secret), void *arg);
/* paired.ini in the module's configuration folder. */
bool load_matched_host(void);
/* Loads the file at `path` and saves there from now on. */
bool load_matched_host_from(const char *path);
/* Empties the table and forgets the file; for tests. */
void paired_hosts_reset(void);

bool match_code_is_set(void);
void match_code_clear(void);
/* Replaces the code; NULL or "" clears it. */
void match_code_set(const char *code);
/* The code is set and equals `text` exactly. */
bool match_code_equals(const char *text);

/* Wrong codes in a row after which the code is cleared as if used. */
#define MATCH_CODE_MAX_WRONG 5
enum match_code_result {
	MATCH_CODE_NONE = 0,      /* no code is set */
	MATCH_CODE_TAKEN = 1,     /* it matched and is cleared: this caller pairs */
	MATCH_CODE_WRONG = 2,     /* it did not match */
	MATCH_CODE_EXHAUSTED = 3, /* it did not match, and that was the last try:
				   * the code is cleared */
};
/* Compares `text` with the code and, when it matches, clears it, in one
 * step: of two callers with the right code only one takes it. Wrong codes
 * are counted; a new code starts the count afresh. */
enum match_code_result match_code_take(const char *text);

/* Seconds since the epoch, as the table and the sessions see it. */
int64_t paired_hosts_now(void);
/* Replaces the clock (NULL restores the real one); for tests. */
void paired_hosts_set_clock(int64_t (*clock)(void));
