#include "sys.h"

#include <atomic>
#include <mutex>

namespace {
std::mutex syslog_mutex;
std::string syslog_text;
std::atomic<bool> win8_or_above{true};
std::atomic<bool> winxp{false};
std::atomic<bool> win10{false};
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

bool sys_is_win10()
{
	return win10;
}

void sys_set_win10(bool is_win10)
{
	win10 = is_win10;
}

} // namespace plat

std::string get_syslog()
{
	return plat::sys_syslog();
}

bool is_win8_or_above()
{
	return win8_or_above;
}

bool is_winxp()
{
	return winxp;
}
