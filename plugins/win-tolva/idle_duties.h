/* The host's idle and activity duties: leaving secure mode, the operator's
 * idle and busy hooks, the monitor and DirectInput checks, the service check
 * with auto-close, and the reboot. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

struct paired_host;

/* true: a message arrived on a server; false: an idle tick (every half
 * second while the first player's tunnel is down). */
void activity_tick(bool active);
void set_auto_close(bool enabled);
/* Asks for a reboot at the next service check of the idle duties. */
void set_reboot_requested(void);

/* Restarts the machine unless reboots are disabled by the settings. */
void reboot_host(void);
/* Each logs its name and, when its hook is enabled, asks the hook thread to
 * end or start the hook (run_hook with the command line of now; a hook
 * starts on the owner's desktop, whichever thread asked), and returns at
 * once. The requests are carried out one after another in the order asked. */
void call_hook_on_idle_start(void);
void call_hook_on_idle_end(void);
void call_hook_on_busy_start(void);
void call_hook_on_busy_end(void);
/* Ends the hook's last process and any process of its program; in start
 * mode then starts the command line again (split into arguments, no shell,
 * in a session of its own on the owner's desktop, the default desktop's
 * display, whatever desktop the calling thread acts on). *slot becomes
 * the process id kept for the hook, 0 for none. May wait for an ended hook's
 * grace. */
void run_hook(uint32_t *slot, const char *command_line, bool end_mode);
void check_monitors(void);
void check_direct_input(void);
/* The idle report of the service check. */
void report_idle(void *param, struct paired_host *entry);
bool host_check_idle_done(void *param);

/* The hook thread: started at the first request, stopped and joined when
 * the module goes (after the requests asked for before); resumed when the
 * module is loaded again, and started then for requests made meanwhile. */
void idle_duties_resume_hooks(void);
void idle_duties_stop_hooks(void);

/* For tests: the hooks' kept process ids; whether a hook request waits or
 * is being carried out; the grace of an ended hook (0: the usual); and a
 * fresh start of the counters and flags (the hooks' processes are left
 * alone). */
void idle_hook_pids(uint32_t *idle_pid, uint32_t *busy_pid);
bool idle_hooks_pending(void);
void idle_hook_grace_for_test(int ms);
bool idle_reboot_requested(void);
bool idle_dinput_check_running(void);
void idle_duties_reset_for_test(void);
