// Collects libobs log lines for a test's lifetime; the module's threads may
// log while the test reads, and while a capture ends.
#pragma once

#include <util/base.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class log_capture {
public:
	// libobs reads its handler and the handler's argument one after the
	// other, without a lock: a thread may call a handler it read before the
	// capture ended, with the ended capture as argument. So the handler
	// installed here stays, argument-less, and finds the live capture under
	// a lock; without one it hands the line to libobs' own handler.
	log_capture()
	{
		std::lock_guard<std::mutex> lock(live().m);
		if (!live().installed) {
			base_get_log_handler(&live().fallback, &live().fallback_param);
			live().installed = true;
		}
		live().capture = this;
		base_set_log_handler(handler, nullptr);
	}
	~log_capture()
	{
		std::lock_guard<std::mutex> lock(live().m);
		if (live().capture == this)
			live().capture = nullptr;
	}
	log_capture(const log_capture &) = delete;
	log_capture &operator=(const log_capture &) = delete;

	std::vector<std::string> snapshot()
	{
		std::lock_guard<std::mutex> lock(m);
		return lines;
	}
	size_t count(const std::string &text)
	{
		size_t n = 0;
		for (const auto &l : snapshot())
			n += l.find(text) != std::string::npos;
		return n;
	}
	bool has(const std::string &text) { return count(text) > 0; }
	// Lines holding text logged at a level other than `level`.
	size_t count_not_at(int level, const std::string &text)
	{
		std::lock_guard<std::mutex> lock(m);
		size_t n = 0;
		for (size_t i = 0; i < lines.size(); i++)
			n += levels[i] != level && lines[i].find(text) != std::string::npos;
		return n;
	}
	bool contains(const std::string &text) { return has(text); }
	std::string all()
	{
		std::string out;
		for (const auto &l : snapshot())
			out += l + "\n";
		return out;
	}
	// Waits up to 20 s for a line; true when it came.
	bool wait_for(const std::string &text)
	{
		for (int i = 0; i < 2000; i++) {
			if (has(text))
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		return false;
	}
	void clear()
	{
		std::lock_guard<std::mutex> lock(m);
		lines.clear();
		levels.clear();
	}

private:
	struct registry {
		std::mutex m;
		log_capture *capture = nullptr;
		bool installed = false;
		log_handler_t fallback = nullptr;
		void *fallback_param = nullptr;
	};
	static registry &live()
	{
		static registry r;
		return r;
	}
	static void handler(int level, const char *format, va_list args, void *)
	{
		std::lock_guard<std::mutex> hold(live().m);
		log_capture *self = live().capture;
		if (!self) {
			if (live().fallback)
				live().fallback(level, format, args, live().fallback_param);
			return;
		}
		char buf[8192];
		vsnprintf(buf, sizeof(buf), format, args);
		std::lock_guard<std::mutex> lock(self->m);
		self->lines.push_back(buf);
		self->levels.push_back(level);
	}
	std::mutex m;
	std::vector<std::string> lines;
	std::vector<int> levels;
};
