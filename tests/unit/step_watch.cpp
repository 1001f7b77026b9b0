// Linked into every GoogleTest program of the tree. A step of the program (a
// suite's set-up, a case, or what runs between a case and the next, such as
// a suite's tear-down) that has not ended after TOLVA_STEP_WATCH seconds
// (120 unless set; 0 turns the watch off) gets every thread's stack printed,
// once. Nothing is stopped: a slow step goes on, and a step that hangs until
// ctest's limit ends the program has left in its output where it stood.
#include "hang_report.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

class step_watch : public ::testing::EmptyTestEventListener {
public:
	// A program that leaves without ending its run still ends the watch.
	~step_watch() override { stop(); }

private:
	void OnTestProgramStart(const ::testing::UnitTest &) override
	{
		const char *text = getenv("TOLVA_STEP_WATCH");
		seconds = text && *text ? atoi(text) : 120;
		if (seconds <= 0)
			return;
		// Started here, not before main: some programs unshare their
		// mounts before their first thread.
		watcher = std::thread([this] { watch(); });
	}
	void OnTestSuiteStart(const ::testing::TestSuite &suite) override
	{
		step(std::string("the set-up of ") + suite.name());
	}
	void OnTestStart(const ::testing::TestInfo &info) override
	{
		step(std::string(info.test_suite_name()) + "." + info.name());
	}
	void OnTestEnd(const ::testing::TestInfo &info) override
	{
		step(std::string("what follows ") + info.test_suite_name() + "." + info.name());
	}
	void OnTestSuiteEnd(const ::testing::TestSuite &suite) override
	{
		step(std::string("what follows the suite ") + suite.name());
	}
	void OnTestProgramEnd(const ::testing::UnitTest &) override { stop(); }

	void stop()
	{
		if (!watcher.joinable())
			return;
		{
			std::lock_guard<std::mutex> lock(m);
			done = true;
		}
		cv.notify_all();
		watcher.join();
	}

	void step(std::string name)
	{
		std::lock_guard<std::mutex> lock(m);
		current = std::move(name);
		since = std::chrono::steady_clock::now();
		++count;
		cv.notify_all();
	}
	void watch()
	{
		std::unique_lock<std::mutex> lock(m);
		unsigned long reported = 0;
		while (!done) {
			const unsigned long seen = count;
			const auto limit = since + std::chrono::seconds(seconds);
			if (seen == reported || std::chrono::steady_clock::now() < limit) {
				// Wakes on the next step, or when this one's time is up.
				if (seen == reported)
					cv.wait(lock, [&] { return done || count != seen; });
				else
					cv.wait_until(lock, limit, [&] { return done || count != seen; });
				continue;
			}
			reported = seen;
			fprintf(stderr, "step_watch: %s has not ended after %d s; the threads:\n",
				current.c_str(), seconds);
			lock.unlock();
			print_thread_stacks();
			lock.lock();
		}
	}

	int seconds = 0;
	std::thread watcher;
	std::mutex m;
	std::condition_variable cv;
	bool done = false;
	std::string current = "the program's start";
	std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
	unsigned long count = 0;
};

// gtest owns and deletes the listener.
const bool registered = [] {
	::testing::UnitTest::GetInstance()->listeners().Append(new step_watch);
	return true;
}();

} // namespace
