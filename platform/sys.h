/* sys: answers about the operating system that the module asks the host for.
 * Settable, so tests can choose the answers; the reboot is only recorded. */
#pragma once

#include <stdint.h>
#include <string>
#include <vector>

namespace plat {

/* The host application's log text, as the host last handed it over. */
std::string sys_syslog();
void sys_set_syslog(const std::string &text);

/* Windows version questions; this host answers like a current Windows. */
void sys_set_version(bool win8_or_above, bool winxp);

/* The device names of the display monitors, in order. */
std::vector<std::string> sys_monitors();
void sys_set_monitors(const std::vector<std::string> &names);

/* Creates and releases a DirectInput object: returns at once, unless a test
 * made it hang; then it returns when the hang is ended. */
void sys_dinput_probe();
void sys_set_dinput_hang(bool hang);

/* The steps of enabling the shutdown privilege; each answers 0 or a Windows
 * error value. sys_adjust_shutdown_privilege may answer 1300 (not all
 * assigned) after an adjustment that itself succeeded. */
enum sys_privilege_step {
	SYS_PRIV_OPEN_TOKEN,
	SYS_PRIV_LOOKUP,
	SYS_PRIV_ADJUST,
	SYS_PRIV_NOT_ALL_ASSIGNED,
	SYS_PRIV_NONE,
};
uint32_t sys_open_process_token();
uint32_t sys_lookup_shutdown_privilege();
/* *adjusted is whether the adjustment call itself succeeded. */
uint32_t sys_adjust_shutdown_privilege(bool *adjusted);
/* Makes one step fail with the error (SYS_PRIV_NONE: none fails). */
void sys_set_privilege_failure(sys_privilege_step step, uint32_t error);

/* Records a restart of the machine with its flags and reason; never restarts
 * anything. */
void sys_reboot(uint32_t flags, uint32_t reason);
struct sys_reboot_record {
	uint32_t flags;
	uint32_t reason;
};
std::vector<sys_reboot_record> sys_reboots();
void sys_clear_reboots();
/* Whether the system is Windows 10, as the importer asks before listing
 * Store apps. This host is not: false unless a test says otherwise. */
bool sys_is_win10();
void sys_set_win10(bool win10);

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
