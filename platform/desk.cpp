#include "desk.h"

#include "proc.h"

#include <xcb/xcb.h>

#include <atomic>
#include <errno.h>
#include <map>
#include <mutex>
#include <stdlib.h>

namespace plat {

namespace {

std::mutex desk_mutex;
std::map<std::string, std::string> desktops;
std::string input_desktop = PLAT_DEFAULT_DESKTOP;
std::atomic<uint32_t> input_failure{0};
thread_local std::string thread_desktop;

bool fail(uint32_t *error, uint32_t value)
{
	if (error)
		*error = value;
	return false;
}

} // namespace

void desk_define(const std::string &name, const std::string &display)
{
	std::lock_guard<std::mutex> lock(desk_mutex);
	if (display.empty())
		desktops.erase(name);
	else
		desktops[name] = display;
}

bool desk_display(const std::string &name, std::string *display)
{
	std::lock_guard<std::mutex> lock(desk_mutex);
	auto it = desktops.find(name);
	if (it == desktops.end() && name == PLAT_DEFAULT_DESKTOP) {
		const char *env = getenv("DISPLAY");
		if (!env || !*env)
			return false;
		it = desktops.emplace(name, env).first;
	}
	if (it == desktops.end())
		return false;
	*display = it->second;
	return true;
}

uint32_t desk_spawn(const std::string &name, const std::vector<std::string> &argv,
		    const std::string &work_dir, int *errno_out)
{
	std::string display;
	if (!desk_display(name, &display)) {
		if (errno_out)
			*errno_out = ENOENT;
		return 0;
	}
	return proc_spawn(argv, work_dir, display, errno_out);
}

bool desk_open(const std::string &name, uint32_t *error)
{
	std::string display;
	if (!desk_display(name, &display))
		return fail(error, DESK_ERROR_NOT_FOUND);
	xcb_connection_t *c = xcb_connect(display.c_str(), nullptr);
	bool ok = !xcb_connection_has_error(c);
	xcb_disconnect(c);
	return ok || fail(error, DESK_ERROR_ACCESS_DENIED);
}

bool desk_switch(const std::string &name, uint32_t *error)
{
	if (!desk_open(name, error))
		return false;
	std::lock_guard<std::mutex> lock(desk_mutex);
	input_desktop = name;
	return true;
}

std::string desk_input()
{
	std::lock_guard<std::mutex> lock(desk_mutex);
	return input_desktop;
}

bool desk_open_input(uint32_t *error)
{
	uint32_t injected = input_failure.load();
	if (injected)
		return fail(error, injected);
	return desk_open(desk_input(), error);
}

void desk_set_input_failure(uint32_t error)
{
	input_failure.store(error);
}

void desk_set_thread(const std::string &name)
{
	thread_desktop = name;
}

std::string desk_thread()
{
	return thread_desktop;
}

std::string desk_thread_display()
{
	std::string display;
	if (thread_desktop.empty() || !desk_display(thread_desktop, &display))
		return std::string();
	return display;
}

} // namespace plat
