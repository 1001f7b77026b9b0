/* sys: answers about the operating system that the module asks the host for,
 * and the reboot. The monitors are the connected RandR outputs of the default
 * desktop's display, the input probe opens the evdev devices, and the reboot
 * goes to systemd-logind on the system bus. Tests may replace the monitor
 * list, the device folder and the privilege answers, and make the probe
 * hang. */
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

/* The name Windows gives its stand-in monitor while no display is attached;
 * sys_monitors answers it alone when no output is connected. */
#define SYS_NO_MONITOR_NAME "WinDisc"

/* The display monitors, in RandR's order: each connected output of the
 * default desktop's display by its name, followed by the monitor's own name
 * from its EDID where it has one ("HDMI-1 (DELL U2415)"). With no output
 * connected, the list is SYS_NO_MONITOR_NAME alone; empty when the display
 * or its RandR cannot be had. */
std::vector<std::string> sys_monitors();
/* The connected outputs of the display as RandR reports them; false when
 * the display or RandR cannot be had. */
bool sys_randr_outputs(const std::string &display, std::vector<std::string> *out);
/* The monitor's name in the display descriptor (tag 0xFC) of a base EDID
 * block (128 bytes or more): up to 13 characters, ended by a line feed,
 * padded with spaces; empty when the block names none. */
std::string sys_edid_monitor_name(const uint8_t *edid, size_t len);
/* Makes sys_monitors take these as the connected outputs instead of asking
 * RandR (a lost monitor is an empty list); sys_reset_monitors asks RandR
 * again. For tests. */
void sys_set_monitors(const std::vector<std::string> &outputs);
void sys_reset_monitors();

/* The input-device probe: opens each evdev device of the device folder
 * (event0, event1, ...), reads its name and closes it again, and answers the
 * names. A device whose driver is stuck keeps it waiting in the open or the
 * name request, as long as the driver does. A missing folder has no devices.
 * A test may make it hang on purpose after the devices; it then returns when
 * the hang is ended. */
std::vector<std::string> sys_dinput_probe();
void sys_set_dinput_hang(bool hang);
/* The device folder, "/dev/input" unless a test chose another. */
void sys_set_input_dir(const std::string &dir);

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

/* Asks systemd-logind on the system bus to restart the machine
 * (org.freedesktop.login1.Manager.Reboot, not interactive); polkit decides
 * whether this process may. Blocks until logind answers. False with the
 * reason in *error when the bus cannot be reached or logind refuses. The
 * system bus is the one DBUS_SYSTEM_BUS_ADDRESS names, else the standard
 * one. */
bool sys_reboot(std::string *error);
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
