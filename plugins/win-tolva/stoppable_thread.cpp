/*
 * Runs one worker thread per struct under its single mutex: start makes it, the thread sleeps in
 * wait between rounds, and wake and stop end that sleep.
 */
#include "stoppable_thread.h"

bool stoppable_thread_start(struct stoppable_thread *t, void (*body)(struct stoppable_thread *))
{
	std::lock_guard<std::mutex> lock(t->mutex);
	// A stopped or already running thread counts as success, so repeated starts are harmless.
	if (t->stopping || t->thread)
		return true;
	try {
		t->thread = new std::thread(body, t);
	} catch (...) {
		return false;
	}
	return true;
}

bool stoppable_thread_wait(struct stoppable_thread *t, std::chrono::milliseconds span, bool *woken)
{
	std::unique_lock<std::mutex> lock(t->mutex);
	t->changed.wait_for(lock, span, [&] { return t->stopping || (woken && t->woken); });
	if (woken) {
		*woken = t->woken;
		t->woken = false;
	}
	return t->stopping;
}

void stoppable_thread_wake(struct stoppable_thread *t)
{
	std::lock_guard<std::mutex> lock(t->mutex);
	t->woken = true;
	t->changed.notify_all();
}

void stoppable_thread_stop(struct stoppable_thread *t)
{
	std::thread *ending;
	{
		std::lock_guard<std::mutex> lock(t->mutex);
		t->stopping = true;
		ending = t->thread;
		t->thread = nullptr;
	}
	// The join happens with the mutex released, since the body's last wait needs the mutex to
	// return.
	t->changed.notify_all();
	if (ending) {
		ending->join();
		delete ending;
	}
}

void stoppable_thread_resume(struct stoppable_thread *t)
{
	std::lock_guard<std::mutex> lock(t->mutex);
	t->stopping = false;
}
