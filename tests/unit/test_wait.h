// Waiting in tests for something another thread or process does.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <thread>

// Asks `pred` every 50 ms for up to `seconds`; true once it answered true.
// `pred` may have effects (reaping a child): it is not asked again after it
// answered true.
inline bool eventually(const std::function<bool()> &pred, int seconds = 20)
{
	for (int i = 0; i < seconds * 20; i++) {
		if (pred())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	return pred();
}

// Waits up to `seconds` for the child `pid` to end, reaping it; one still
// running then is killed (SIGKILL) and reaped. Whether it ended by itself;
// `status` gets its wait status either way.
inline bool child_ended(pid_t pid, int seconds, int *status = nullptr)
{
	int st = 0;
	bool ended = eventually([&] { return waitpid(pid, &st, WNOHANG) == pid; }, seconds);
	if (!ended) {
		kill(pid, SIGKILL);
		waitpid(pid, &st, 0);
	}
	if (status)
		*status = st;
	return ended;
}
