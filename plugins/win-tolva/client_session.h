/* The four request/reply slots of the servers' live connections. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#define CLIENT_SESSION_COUNT 4
#define CLIENT_SESSION_BUFFER 8192

struct client_session {
	char request[CLIENT_SESSION_BUFFER];
	uint32_t request_len;
	char reply_inline[CLIENT_SESSION_BUFFER];
	uint8_t *reply_heap;
	uint32_t reply_cap;
	uint32_t reply_len;
	int64_t expiry;
	/* The client's entry has a time limit (set with `expiry` from the
	 * entry; stays when a request is refused). */
	uint8_t time_limited;
	char uniqueid[260];
	char device_name[260];
	uint8_t paired;
	uint8_t pair_done;
	int64_t next_check;
	uint8_t refresh;
	uint8_t end_visit; /* set by session_end_time_limited_all */
	const char *kind;
	char icon_hash[260];
	uint8_t in_use;
	uint32_t player;
	uint32_t rtt;
	int32_t rtt_v;
	/* The network address of the request's sender as text, set by the
	 * carrier before each request ("" when it has none), for the log. */
	char peer_address[64];
	/* The RTSP client the carrier plays to beside this session while its
	 * requests go on (ENet), else NULL: a request that makes the session
	 * time-limited makes that client a guest's at once. */
	struct rtsp_client *rtsp;
	/* Set by a carrier that can send a reply after the request's handling
	 * has returned (owed_answer): a /cancel's work then runs on a thread
	 * of its own and its answer is owed (`owed`) until the carrier takes
	 * it (http_command_answer). */
	uint8_t answers_later;
	struct cancel_job *owed;
};

/* NULL when all four are taken. */
struct client_session *session_alloc(const char *kind, uint32_t player);
/* Frees the slot and its heap reply, after the work of an answer still owed
 * (which is dropped); other pointers are ignored. */
void session_free(struct client_session *slot);
/* Frees the heap reply and empties the reply; the carrier calls it once the
 * reply is sent. */
void session_reply_release(struct client_session *slot);
/* Marks every slot free and clears it (servers starting). */
void session_clear_all(void);
int session_count_for_player(uint32_t player);
/* In-use slots of that player whose client proved itself (paired). Only such
 * a session can carry input, so a carrier that ends resets the player's
 * control slot when this is 0: an idle session (the local ENet server waits
 * for peers in one) must not keep the leaver's pad and buttons held. */
int session_count_paired_for_player(uint32_t player);
bool session_is_member(const struct client_session *slot);
/* Gives `to` the client identity and pairing state of `from` (the session a
 * device proved itself in); buffers, slot and carrier fields stay. */
void session_take_identity(struct client_session *to, const struct client_session *from);
/* The time limits changed: at its next tick, each session that said who
 * its client is reads its limit again (an id the host does not know, or no
 * longer, expires at once); one that has not said yet keeps its time to
 * prove itself. Any thread. */
void session_refresh_all(void);
/* Ends the visits of the time-limited clients: at its next tick, the session
 * of such a client expires (its carrier then closes it as when its time ran
 * out). Any thread. */
void session_end_time_limited_all(void);
void session_tick(struct client_session *slot, int64_t now);
/* Appends to the reply; the bytes appended, 0 or less when nothing was. */
int session_printf(struct client_session *slot, const char *format, ...)
	__attribute__((format(printf, 2, 3)));
