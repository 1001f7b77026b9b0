// The module's stoppable threads: a stop ends an hour's wait at once and
// joins the thread, a stop of a thread never started is harmless, a stopped
// thread starts again only after a resume, and wakes end only the waits that
// take them.
#include "stoppable_thread.h"
#include "test_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

const std::chrono::hours long_wait{1};

// What the test bodies did, for the test to wait for.
std::atomic<int> runs{0};
std::atomic<bool> waiting{false}, ended{false}, stopped{false}, woken{false};

void reset()
{
	runs = 0;
	waiting = ended = stopped = woken = false;
}

// Waits an hour at a time until stopped.
void waits_for_the_stop(stoppable_thread *self)
{
	runs++;
	for (;;) {
		waiting = true;
		if (stoppable_thread_wait(self, long_wait))
			break;
	}
	stopped = true;
	ended = true;
}

// Waits an hour for a wake; before that, a short wait that takes none.
void waits_for_a_wake(stoppable_thread *self)
{
	runs++;
	bool ignored = stoppable_thread_wait(self, std::chrono::milliseconds(10));
	bool was_woken = false;
	waiting = true;
	bool stop = stoppable_thread_wait(self, long_wait, &was_woken);
	stopped = stop || ignored;
	woken = was_woken;
	ended = true;
}

// Never destroyed, as the module's are: a thread left waiting by a failed
// test must not find it gone.
stoppable_thread *made()
{
	return new stoppable_thread;
}

// Stops the thread from a thread of its own; true once the stop returned
// (the thread joined), within the usual wait for a state.
bool stops(stoppable_thread *t)
{
	auto done = std::make_shared<std::atomic<bool>>(false);
	std::thread([t, done] {
		stoppable_thread_stop(t);
		*done = true;
	}).detach();
	return eventually([&] { return done->load(); });
}

TEST(StoppableThread, AStopEndsALongWaitAtOnceAndJoins)
{
	reset();
	stoppable_thread *t = made();
	ASSERT_TRUE(stoppable_thread_start(t, waits_for_the_stop));
	ASSERT_TRUE(eventually([] { return waiting.load(); }));
	ASSERT_TRUE(stops(t));
	// Joined: the thread had ended when the stop returned.
	EXPECT_TRUE(ended);
	EXPECT_TRUE(stopped);
	EXPECT_EQ(t->thread, nullptr);
}

TEST(StoppableThread, StartsOnceAndAgainOnlyAfterAResume)
{
	reset();
	stoppable_thread *t = made();
	// A stop of a thread never started is harmless, and keeps it from
	// starting.
	ASSERT_TRUE(stops(t));
	EXPECT_TRUE(stoppable_thread_start(t, waits_for_the_stop));
	EXPECT_EQ(t->thread, nullptr);
	EXPECT_EQ(runs, 0);

	stoppable_thread_resume(t);
	for (int round = 1; round <= 2; round++) {
		SCOPED_TRACE(round);
		waiting = ended = false;
		ASSERT_TRUE(stoppable_thread_start(t, waits_for_the_stop));
		ASSERT_TRUE(eventually([] { return waiting.load(); }));
		// One thread at a time.
		EXPECT_TRUE(stoppable_thread_start(t, waits_for_the_stop));
		ASSERT_TRUE(stops(t));
		EXPECT_TRUE(ended);
		EXPECT_EQ(runs, round);
		// Stopped twice: the second does nothing.
		ASSERT_TRUE(stops(t));
		stoppable_thread_resume(t);
	}
}

// A wake ends a wait that takes wakes, also when it came before the wait;
// a wait that takes none leaves it for the next.
TEST(StoppableThread, AWakeEndsTheWaitThatTakesIt)
{
	for (bool before_start : {true, false}) {
		SCOPED_TRACE(before_start ? "woken before the start" : "woken while it waits");
		reset();
		stoppable_thread *t = made();
		if (before_start)
			stoppable_thread_wake(t);
		ASSERT_TRUE(stoppable_thread_start(t, waits_for_a_wake));
		if (!before_start) {
			ASSERT_TRUE(eventually([] { return waiting.load(); }));
			stoppable_thread_wake(t);
		}
		ASSERT_TRUE(eventually([] { return ended.load(); }));
		EXPECT_TRUE(woken);
		EXPECT_FALSE(stopped);
		EXPECT_FALSE(t->woken) << "the wait took the wake";
		ASSERT_TRUE(stops(t));
	}
}

} // namespace
