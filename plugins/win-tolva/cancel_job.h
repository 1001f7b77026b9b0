/* cancel_job: the work of a player's /cancel (the games ended, the launcher
 * told to quit and waited for), on a thread of its own, so that the carrier
 * that took the request serves its player on meanwhile (stream, input,
 * acknowledgements) and answers once the work is done. */
#pragma once

#include <stdbool.h>

struct cancel_job;

/* The work itself, on the calling thread: the games and the launches not yet
 * begun are ended, then the launcher is told to quit (ended if it cannot
 * take it in time) and whatever it started meanwhile is ended too. Returns
 * the number of game processes still running (0: no game will start). */
int cancel_job_work(void);

/* Starts the work on a thread of its own. NULL when no thread could be
 * made: the caller then does the work itself. */
struct cancel_job *cancel_job_start(void);
/* `done(param)` is called once the work is done: on the work's thread, or
 * at once on the calling thread when it is done already. One per job. */
void cancel_job_on_done(struct cancel_job *job, void (*done)(void *param), void *param);
/* Whether the work is done (cancel_job_finish then does not wait). */
bool cancel_job_done(const struct cancel_job *job);
/* Waits until the work is done, joins its thread and frees the job; what the
 * work returned. */
int cancel_job_finish(struct cancel_job *job);
