/* Loading libobs plug-ins by path (never every installed plug-in). */
#pragma once

#include <string>

/* Opens and initialises the plug-in; false (with a message) on failure. */
bool plugins_load(const std::string &bin, const std::string &data);
/* One of obs-studio's plug-ins by name ("linux-capture"); loaded once. */
bool plugins_load_system(const char *name);
/* After obs_shutdown: every plug-in is unloaded. */
void plugins_forget(void);
