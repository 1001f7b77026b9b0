#include "desk.h"

#include "proc.h"

#include <errno.h>
#include <map>
#include <mutex>
#include <stdlib.h>

namespace plat {

namespace {

std::mutex desk_mutex;
std::map<std::string, std::string> desktops;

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

} // namespace plat
