/* client_session: the four request/reply slots of the live connections. A
 * slot belongs to the server thread that took it; other threads only set
 * `refresh` and `end_visit`. */
#include "client_session.h"

#include "cancel_job.h"
#include "http_session.h"
#include "paired_hosts.h"
#include "service_client.h"

#include <obs-module.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

static struct client_session slots[CLIENT_SESSION_COUNT];

static const int64_t unproven_seconds = 30;
static const int64_t check_interval = 300;

static bool is_slot(const struct client_session *slot)
{
	return slot >= slots && slot < slots + CLIENT_SESSION_COUNT;
}

struct client_session *session_alloc(const char *kind, uint32_t player)
{
	for (struct client_session &s : slots) {
		if (s.in_use)
			continue;
		session_reply_release(&s);
		memset(&s, 0, sizeof(s));
		s.kind = kind;
		s.in_use = 1;
		s.player = player;
		s.expiry = s.next_check = paired_hosts_now() + unproven_seconds;
		return &s;
	}
	return nullptr;
}

/* An answer still owed is dropped once its work is done: no thread of it is
 * left. */
static void drop_owed(struct client_session *slot)
{
	if (!slot->owed)
		return;
	cancel_job_finish(slot->owed);
	slot->owed = nullptr;
}

void session_free(struct client_session *slot)
{
	if (!is_slot(slot))
		return;
	drop_owed(slot);
	session_reply_release(slot);
	slot->in_use = 0;
}

void session_take_identity(struct client_session *to, const struct client_session *from)
{
	to->expiry = from->expiry;
	to->time_limited = from->time_limited;
	to->next_check = from->next_check;
	to->refresh = from->refresh;
	to->paired = from->paired;
	to->pair_done = from->pair_done;
	memcpy(to->uniqueid, from->uniqueid, sizeof(to->uniqueid));
	memcpy(to->device_name, from->device_name, sizeof(to->device_name));
	memcpy(to->icon_hash, from->icon_hash, sizeof(to->icon_hash));
	memcpy(to->peer_address, from->peer_address, sizeof(to->peer_address));
}

void session_reply_release(struct client_session *slot)
{
	bfree(slot->reply_heap);
	slot->reply_heap = nullptr;
	slot->reply_cap = 0;
	slot->reply_len = 0;
}

void session_clear_all(void)
{
	for (struct client_session &s : slots) {
		drop_owed(&s);
		session_reply_release(&s);
		memset(&s, 0, sizeof(s));
	}
}

int session_count_for_player(uint32_t player)
{
	int count = 0;
	for (const struct client_session &s : slots)
		count += s.in_use && s.player == player;
	return count;
}

int session_count_paired_for_player(uint32_t player)
{
	int count = 0;
	for (const struct client_session &s : slots)
		count += s.in_use && s.player == player && s.paired;
	return count;
}

bool session_is_member(const struct client_session *slot)
{
	return slot->paired && slot->expiry == 0;
}

void session_refresh_all(void)
{
	for (struct client_session &s : slots)
		__atomic_store_n(&s.refresh, 1, __ATOMIC_RELEASE);
}

void session_end_time_limited_all(void)
{
	for (struct client_session &s : slots)
		__atomic_store_n(&s.end_visit, 1, __ATOMIC_RELEASE);
}

void session_tick(struct client_session *slot, int64_t now)
{
	bool refresh = __atomic_exchange_n(&slot->refresh, 0, __ATOMIC_ACQ_REL);
	/* New time limits are read again by the clients that said who they
	 * are; one that has not yet keeps its time to prove itself. */
	if (refresh && slot->uniqueid[0]) {
		struct paired_host entry;
		slot->expiry = now;
		if (paired_host_find(slot->uniqueid, &entry) > 0)
			slot->expiry = entry.duration >= 0 ? entry.add_time + entry.duration : 0;
		if (slot->expiry != 0)
			slot->next_check = now + check_interval;
	} else if (slot->expiry != 0 && now > slot->next_check) {
		slot->next_check = now + check_interval;
		host_checker(nullptr, nullptr, session_report_done, nullptr);
	}
	/* A time-limited client's visit that was ended: its time is up now. */
	struct paired_host entry;
	if (__atomic_exchange_n(&slot->end_visit, 0, __ATOMIC_ACQ_REL) && slot->expiry != 0 &&
	    slot->uniqueid[0] && paired_host_find(slot->uniqueid, &entry) > 0 && entry.duration >= 0)
		slot->expiry = now;
}

int session_printf(struct client_session *slot, const char *format, ...)
{
	char *target = slot->reply_heap ? (char *)slot->reply_heap : slot->reply_inline;
	uint32_t cap = slot->reply_heap ? slot->reply_cap : CLIENT_SESSION_BUFFER;
	if (slot->reply_len >= cap)
		return 0;
	size_t room = cap - slot->reply_len;
	va_list args;
	va_start(args, format);
	int n = vsnprintf(target + slot->reply_len, room, format, args);
	va_end(args);
	/* A piece that did not fit whole is not counted. */
	if (n <= 0 || (size_t)n >= room) {
		target[slot->reply_len] = 0;
		return 0;
	}
	slot->reply_len += (uint32_t)n;
	return n;
}
