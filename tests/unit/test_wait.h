// Waiting in tests for something another thread or process does.
#pragma once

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
