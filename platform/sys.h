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

} // namespace plat

/* The name of the host program's exported log function:
 * size_t f(char *out, size_t size) copies up to size - 1 bytes of the log
 * and a NUL, and gives the length it copied (the whole length when out is
 * NULL). */
#define TOLVA_HOST_SYSLOG_FN "tolva_host_syslog"

/* The host application's extras the module calls by these names. */
std::string get_syslog();
bool is_win8_or_above();
bool is_winxp();
