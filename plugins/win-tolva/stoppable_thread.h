/* stoppable_thread: one of the module's own threads, which works in rounds
 * and waits between them, and is stopped and joined when the module goes.
 * A stop ends the thread's wait at once and waits for the thread to end; a
 * stop of a thread never started is harmless. After a stop no thread starts
 * until stoppable_thread_resume (the module loaded again in the same
 * process), and then the next start makes a new one.
 *
 * One that lives as long as the program is made with new and never
 * destroyed: glibc's condition variable waits in its destructor for the
 * threads still waiting on it, and a program may end without stopping it (a
 * test that never unloads the module). */
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

struct stoppable_thread {
	std::mutex mutex;
	std::condition_variable changed;
	bool stopping = false;
	/* stoppable_thread_wake was called and no wait has taken it yet. */
	bool woken = false;
	std::thread *thread = nullptr;
};

/* Starts the thread running body(t), unless it runs already or the thread
 * is stopped. False only when a thread was due and could not be made. */
bool stoppable_thread_start(struct stoppable_thread *t, void (*body)(struct stoppable_thread *));

/* For the thread itself: waits up to span, or until the thread is to stop;
 * true when it is to stop. With woken, stoppable_thread_wake ends the wait
 * too (one made before it included), and *woken says whether it did (the
 * wake is then taken); without, a wake is left for a later wait. */
bool stoppable_thread_wait(struct stoppable_thread *t, std::chrono::milliseconds span,
			   bool *woken = nullptr);

/* Ends the thread's current or next wait that takes wakes. */
void stoppable_thread_wake(struct stoppable_thread *t);

/* Asks the thread to stop, wakes it and waits for it to end. */
void stoppable_thread_stop(struct stoppable_thread *t);

/* Lets a stopped thread start again. */
void stoppable_thread_resume(struct stoppable_thread *t);
