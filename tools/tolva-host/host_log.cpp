#include "host_log.h"

#include <util/base.h>

#include <mutex>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <string>

namespace {

const size_t log_keep = 1 << 20;

std::mutex log_mutex;
std::string log_text;
log_handler_t previous_handler;
void *previous_param;

void capture(int level, const char *format, va_list args, void *)
{
	va_list copy;
	va_copy(copy, args);
	char line[4096];
	vsnprintf(line, sizeof line, format, copy);
	va_end(copy);
	{
		std::lock_guard<std::mutex> lock(log_mutex);
		log_text += line;
		log_text += '\n';
		if (log_text.size() > log_keep)
			log_text.erase(0, log_text.size() - log_keep);
	}
	if (previous_handler)
		previous_handler(level, format, args, previous_param);
}

} // namespace

void host_log_capture_start(void)
{
	base_get_log_handler(&previous_handler, &previous_param);
	base_set_log_handler(capture, nullptr);
}

extern "C" __attribute__((visibility("default"))) size_t tolva_host_syslog(char *out, size_t size)
{
	std::lock_guard<std::mutex> lock(log_mutex);
	if (!out || size == 0)
		return log_text.size();
	size_t n = log_text.size() < size - 1 ? log_text.size() : size - 1;
	memcpy(out, log_text.data(), n);
	out[n] = '\0';
	return n;
}
