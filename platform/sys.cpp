#include "sys.h"

#include <atomic>
#include <dlfcn.h>
#include <mutex>

namespace {
std::mutex syslog_mutex;
std::string syslog_text;
std::atomic<bool> win8_or_above{true};
std::atomic<bool> winxp{false};
} // namespace

namespace plat {

std::string sys_syslog()
{
	std::lock_guard<std::mutex> lock(syslog_mutex);
	return syslog_text;
}

void sys_set_syslog(const std::string &text)
{
	std::lock_guard<std::mutex> lock(syslog_mutex);
	syslog_text = text;
}

void sys_set_version(bool is_win8_or_above_, bool is_winxp_)
{
	win8_or_above = is_win8_or_above_;
	winxp = is_winxp_;
}

} // namespace plat

/* The host application hands its log over through the function
 * TOLVA_HOST_SYSLOG_FN, exported by the host program; without one, the text
 * set with sys_set_syslog is the log. */
std::string get_syslog()
{
	using syslog_fn = size_t (*)(char *out, size_t size);
	auto fn = (syslog_fn)dlsym(RTLD_DEFAULT, TOLVA_HOST_SYSLOG_FN);
	if (!fn)
		return plat::sys_syslog();
	std::string text(fn(nullptr, 0), '\0');
	text.resize(fn(text.data(), text.size() + 1));
	return text;
}

bool is_win8_or_above()
{
	return win8_or_above;
}

bool is_winxp()
{
	return winxp;
}
