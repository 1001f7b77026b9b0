/* owed_answer: the answer a carrier owes its client after a request whose
 * work goes on, on a thread of its own (a /cancel's), while the carrier
 * serves its player on. One protocol for every carrier (ENet, TCP, ICE
 * stream); all of it runs on the carrier's thread but the wake-up:
 * - the answer goes out once its work is done: a carrier on a GLib main
 *   context is woken there (`due` runs in it), one that polls takes it
 *   after each round;
 * - a request of the same client that comes before it waits for it:
 *   answers keep the order of their requests (the carrier sends what
 *   owed_answer_take gives before it hands over the next request);
 * - an end that cannot wait takes it with `wait` and sends it (queues it)
 *   before it lets the connection go; but expiry, a revoked pairing and a
 *   failed stream end a connection whatever it owes, and the answer then
 *   goes with it;
 * - while it is owed the client waits for the host: it is not idle.
 * A carrier that never calls owed_answer_init answers every request before
 * it reads on. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

struct client_session;
struct _GMainContext;

struct owed_answer {
	struct client_session *session; /* owes its client an answer; NULL: none */
	void *to;                       /* the asker, in the carrier's terms (an ENet peer) */
	uint8_t channel;                /* and its channel */
	bool later;                     /* the carrier answers later (owed_answer_init) */
	/* The wake-up: due(data) runs in `context` once the answer can be
	 * taken; no context: the carrier polls. */
	struct _GMainContext *context;
	void (*due)(void *data);
	void *data;
};

/* The carrier answers later: woken with due(data) in `context`, or polling
 * when `context` is NULL. Clears what was owed (the session is gone). */
void owed_answer_init(struct owed_answer *owed, struct _GMainContext *context,
		      void (*due)(void *data), void *data);
/* Hands the session its request (http_handle_command) as this carrier
 * answers: an answer left owed is owed from now on, to `to` on `channel`.
 * The carrier has sent what owed_answer_take(owed, true) gave first. */
int owed_answer_handle(struct owed_answer *owed, struct client_session *session, void *to,
		       uint8_t channel);
/* Whether an answer is owed. */
bool owed_answer_owed(const struct owed_answer *owed);
/* The session whose reply now holds the owed answer, when its work is done
 * (with `wait`: once it is), else NULL. `to` and `channel` say where it
 * goes; the carrier sends it as any reply. */
struct client_session *owed_answer_take(struct owed_answer *owed, bool wait);
/* The asker is gone: the answer, once taken, goes nowhere. */
void owed_answer_lost(struct owed_answer *owed, void *to);
