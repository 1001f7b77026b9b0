/*
 * Opens and initialises libobs plug-ins from a binary path and a data path. Named system plug-ins
 * take both paths from fixed install directories and are loaded at most once each; their names are
 * kept in a mutex-guarded set that plugins_forget empties.
 */
#include "plugins.h"

#include <obs-module.h>

#include <mutex>
#include <set>
#include <stdio.h>

namespace {

const char *const system_plugins = "/usr/lib/x86_64-linux-gnu/obs-plugins";
const char *const system_plugin_data = "/usr/share/obs/obs-plugins";

std::mutex loaded_mutex;
std::set<std::string> loaded;

} // namespace

bool plugins_load(const std::string &bin, const std::string &data)
{
	obs_module_t *mod = nullptr;
	int ret = obs_open_module(&mod, bin.c_str(), data.c_str());
	if (ret != MODULE_SUCCESS) {
		fprintf(stderr, "tolva-host: cannot open %s (%d)\n", bin.c_str(), ret);
		return false;
	}
	if (!obs_init_module(mod)) {
		fprintf(stderr, "tolva-host: %s refused to load\n", bin.c_str());
		return false;
	}
	return true;
}

bool plugins_load_system(const char *name)
{
	std::lock_guard<std::mutex> lock(loaded_mutex);
	if (loaded.count(name))
		return true;
	if (!plugins_load(std::string(system_plugins) + "/" + name + ".so",
			  std::string(system_plugin_data) + "/" + name))
		return false;
	// Recorded only after a successful load, so a name that failed is tried again on the next
	// call.
	loaded.insert(name);
	return true;
}

void plugins_forget(void)
{
	std::lock_guard<std::mutex> lock(loaded_mutex);
	loaded.clear();
}
