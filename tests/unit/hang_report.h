// A step of a test that must end (the host's shutdown, say) and that has no
// time limit of its own: if it has not ended after `seconds`, the stacks of
// every thread of the test program are printed (through gdb, when the
// machine has it) and the program aborts. A hang then shows where it hangs
// instead of ending silently at ctest's limit.
#pragma once

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// Prints the stack of every thread of this program to stderr, through gdb
// when the machine has it. The program stands still meanwhile.
inline void print_thread_stacks()
{
	fflush(stderr);
	const std::string pid = std::to_string(getpid());
	// Where only a process's ancestors may trace it, gdb (our child) is
	// let in.
	prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
	pid_t gdb = fork();
	if (gdb == 0) {
		dup2(2, 1);
		execlp("gdb", "gdb", "-q", "-batch", "-p", pid.c_str(), "-ex",
		       "thread apply all bt 40", (char *)nullptr);
		fprintf(stderr, "hang_report: gdb did not run: %s\n", strerror(errno));
		_exit(127);
	}
	if (gdb > 0)
		waitpid(gdb, nullptr, 0);
}

class hang_report {
public:
	hang_report(std::string what, int seconds)
		: what(std::move(what)), watcher([this, seconds] { watch(seconds); })
	{
	}
	hang_report(const hang_report &) = delete;
	hang_report &operator=(const hang_report &) = delete;
	~hang_report()
	{
		{
			std::lock_guard<std::mutex> lock(m);
			done = true;
		}
		cv.notify_all();
		watcher.join();
	}

private:
	void watch(int seconds)
	{
		std::unique_lock<std::mutex> lock(m);
		if (cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return done; }))
			return;
		fprintf(stderr, "hang_report: %s has not ended after %d s; the threads:\n",
			what.c_str(), seconds);
		print_thread_stacks();
		abort();
	}

	const std::string what;
	std::mutex m;
	std::condition_variable cv;
	bool done = false;
	std::thread watcher;
};
