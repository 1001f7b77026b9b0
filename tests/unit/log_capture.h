// Collects libobs log lines for a test's lifetime.
#pragma once

#include <util/base.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

struct log_capture {
	std::vector<std::string> lines;

	log_capture() { base_set_log_handler(handler, this); }
	~log_capture() { base_set_log_handler(nullptr, nullptr); }

	bool has(const std::string &text) const
	{
		for (const auto &l : lines)
			if (l.find(text) != std::string::npos)
				return true;
		return false;
	}

	size_t count(const std::string &text) const
	{
		size_t n = 0;
		for (const auto &l : lines)
			n += l.find(text) != std::string::npos;
		return n;
	}

	std::string all() const
	{
		std::string out;
		for (const auto &l : lines)
			out += l + "\n";
		return out;
	}

	static void handler(int, const char *format, va_list args, void *param)
	{
		char buf[8192];
		vsnprintf(buf, sizeof(buf), format, args);
		static_cast<log_capture *>(param)->lines.push_back(buf);
	}
};
