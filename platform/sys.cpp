#include "sys.h"

#include <atomic>
#include <dlfcn.h>
#include <condition_variable>
#include <mutex>

namespace {
std::mutex sys_mutex;
std::string syslog_text;
std::atomic<bool> win8_or_above{true};
std::atomic<bool> winxp{false};
std::vector<std::string> monitors = {"\\\\.\\DISPLAY1"};
bool dinput_hang = false;
std::condition_variable dinput_released;
plat::sys_privilege_step failing_step = plat::SYS_PRIV_NONE;
uint32_t failing_error = 0;
std::vector<plat::sys_reboot_record> reboots;

uint32_t step_result(plat::sys_privilege_step step)
{
	std::lock_guard<std::mutex> lock(sys_mutex);
	return failing_step == step ? failing_error : 0;
}
std::atomic<bool> win10{false};
} // namespace

namespace plat {

std::string sys_syslog()
{
	std::lock_guard<std::mutex> lock(sys_mutex);
	return syslog_text;
}

void sys_set_syslog(const std::string &text)
{
	std::lock_guard<std::mutex> lock(sys_mutex);
	syslog_text = text;
}

void sys_set_version(bool is_win8_or_above_, bool is_winxp_)
{
	win8_or_above = is_win8_or_above_;
	winxp = is_winxp_;
}

std::vector<std::string> sys_monitors()
{
	std::lock_guard<std::mutex> lock(sys_mutex);
	return monitors;
}

void sys_set_monitors(const std::vector<std::string> &names)
{
	std::lock_guard<std::mutex> lock(sys_mutex);
	monitors = names;
}

void sys_dinput_probe()
{
	std::unique_lock<std::mutex> lock(sys_mutex);
	dinput_released.wait(lock, [] { return !dinput_hang; });
}

void sys_set_dinput_hang(bool hang)
{
	{
		std::lock_guard<std::mutex> lock(sys_mutex);
		dinput_hang = hang;
	}
	dinput_released.notify_all();
}

uint32_t sys_open_process_token()
{
	return step_result(SYS_PRIV_OPEN_TOKEN);
}

uint32_t sys_lookup_shutdown_privilege()
{
	return step_result(SYS_PRIV_LOOKUP);
}

uint32_t sys_adjust_shutdown_privilege(bool *adjusted)
{
	uint32_t err = step_result(SYS_PRIV_ADJUST);
	*adjusted = err == 0;
	if (err)
		return err;
	return step_result(SYS_PRIV_NOT_ALL_ASSIGNED);
}

void sys_set_privilege_failure(sys_privilege_step step, uint32_t error)
{
	std::lock_guard<std::mutex> lock(sys_mutex);
	failing_step = step;
	failing_error = error;
}

void sys_reboot(uint32_t flags, uint32_t reason)
{
	std::lock_guard<std::mutex> lock(sys_mutex);
	reboots.push_back({flags, reason});
}

std::vector<sys_reboot_record> sys_reboots()
{
	std::lock_guard<std::mutex> lock(sys_mutex);
	return reboots;
}

void sys_clear_reboots()
{
	std::lock_guard<std::mutex> lock(sys_mutex);
	reboots.clear();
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
