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

void pass_on(int level, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	if (previous_handler)
		previous_handler(level, format, args, previous_param);
	va_end(args);
}

/* libobs' screen-capture module checks at load whether the display has a
 * window manager with EWMH, for its own window capture (xcomposite_input),
 * and logs the lack as an error. The host's game capture finds windows
 * itself and does not need it, and the display the run command starts has
 * no window manager by design: one informative line instead. */
const char ewmh_missing[] = "window manager does not support Extended Window Manager Hints";
const char ewmh_missing_meant[] =
	"tolva-host: the display has no window manager with EWMH, so libobs' own "
	"window capture (xcomposite_input) is off; the host's game capture does not use it";

void capture(int level, const char *format, va_list args, void *)
{
	va_list copy;
	va_copy(copy, args);
	char line[4096];
	vsnprintf(line, sizeof line, format, copy);
	va_end(copy);
	if (strncmp(line, ewmh_missing, sizeof ewmh_missing - 1) == 0) {
		snprintf(line, sizeof line, "%s", ewmh_missing_meant);
		level = LOG_INFO;
		format = nullptr;
	}
	{
		std::lock_guard<std::mutex> lock(log_mutex);
		log_text += line;
		log_text += '\n';
		if (log_text.size() > log_keep)
			log_text.erase(0, log_text.size() - log_keep);
	}
	if (!format)
		pass_on(level, "%s", line);
	else if (previous_handler)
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
