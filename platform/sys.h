/* sys: answers about the operating system that the module asks the host for.
 * Settable, so tests can choose the answers. */
#pragma once

#include <string>

namespace plat {

/* The host application's log text, as the host last handed it over. */
std::string sys_syslog();
void sys_set_syslog(const std::string &text);

/* Windows version questions; this host answers like a current Windows. */
void sys_set_version(bool win8_or_above, bool winxp);

/* Whether the system is Windows 10, as the importer asks before listing
 * Store apps. This host is not: false unless a test says otherwise. */
bool sys_is_win10();
void sys_set_win10(bool win10);

} // namespace plat

/* The host application's extras the module calls by these names. */
std::string get_syslog();
bool is_win8_or_above();
bool is_winxp();
