// A test's player that talks while the test does something else, the way a
// real player does (an RTSP OPTIONS every 2 s while it plays): the host ends
// a framed or SIP connection after 11 s without a frame, and on a loaded
// machine a test's other steps can take longer than that.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class keeps_talking {
public:
	// `say(n)` sends the n-th keep-alive; it is called from a thread of
	// this object until the object goes.
	explicit keeps_talking(std::function<void(int)> say) : say(std::move(say)), talker([this] { talk(); }) {}
	keeps_talking(const keeps_talking &) = delete;
	keeps_talking &operator=(const keeps_talking &) = delete;
	~keeps_talking()
	{
		{
			std::lock_guard<std::mutex> lock(m);
			done = true;
		}
		cv.notify_all();
		talker.join();
	}

private:
	void talk()
	{
		std::unique_lock<std::mutex> lock(m);
		for (int n = 100; !cv.wait_for(lock, std::chrono::seconds(2), [&] { return done; }); n++)
			say(n);
	}

	std::function<void(int)> say;
	std::mutex m;
	std::condition_variable cv;
	bool done = false;
	std::thread talker;
};
