/* idle_duties: what the host does between players. The clock is the first
 * player's ENet server: an idle tick every half second while its tunnel is
 * down, activity on every message of any server. The duties run in the
 * ticking thread one after another, except the hooks: ending one may take
 * its grace, so the ticking thread and the servers' threads only ask for a
 * hook to be ended or started, and the hook thread does it, in the order
 * asked. Activity from other threads comes at the same time as idle ticks,
 * so every value here is atomic or under its lock. */
#include "idle_duties.h"

#include "hid.h"
#include "http_session.h"
#include "paired_hosts.h"
#include "plugin_settings.h"
#include "process_cleanup.h"
#include "process_kill.h"
#include "process_start.h"
#include "secure_mode.h"
#include "service_client.h"
#include "stoppable_thread.h"
#include "sys.h"
#include "vmulti.h"

#include <obs-module.h>

#include <atomic>
#include <deque>
#include <limits.h>
#include <pthread.h>
#include <mutex>
#include <stdio.h>
#include <string.h>
#include <string>
#include <thread>

namespace {

/* The idle-counter lock. */
std::mutex idle_mutex;
int32_t idle_ticks = 0;

std::atomic<bool> auto_close{true};
std::atomic<bool> reboot_requested{false};
/* The input probe: at most one runs at a time. A probe that waits on a
 * device blocks its thread for as long as the driver does; starting another
 * beside it would only add a thread that waits too. dinput_check_tick is the
 * idle tick at which the last probe started, and dinput_hang_counted tells
 * whether its hang has been reported: a probe that never returns is reported
 * once. */
std::atomic<bool> dinput_check_running{false};
std::atomic<int32_t> dinput_check_tick{0};
std::atomic<bool> dinput_hang_counted{false};
std::atomic<bool> windisc_reported{false};

/* Held through each run of a hook, so that a hook never runs twice. */
std::mutex hook_mutex;
std::atomic<uint32_t> hook_idle_pid{0};
std::atomic<uint32_t> hook_busy_pid{0};

/* A hook to be ended or started: what the call asked for when it was made.
 * A hook starts on the owner's desktop, whichever thread asked. */
struct hook_request {
	std::atomic<uint32_t> *slot;
	std::string command_line;
	bool end_mode;
};

/* The requests not yet taken by the hook thread, oldest first, at most one
 * for each hook: a later one replaces it, since a start ends the hook's
 * process before it starts it again and an end ends it whatever ran.
 * hook_running: the hook thread works on a request taken from here. Never
 * destroyed: the thread may still work when a program that never unloads
 * the module exits. */
std::mutex request_mutex;
std::deque<hook_request> &hook_requests = *new std::deque<hook_request>;
bool hook_running = false;

/* The hook thread, stopped and joined when the module goes. Never destroyed
 * (see stoppable_thread.h). */
stoppable_thread &hook_thread = *new stoppable_thread;

const int32_t busy_end_tick = 60;   /* 30 s */
const int32_t monitor_period = 60;  /* 30 s */
const int32_t dinput_period = 500;  /* 250 s */
const int32_t dinput_timeout = 50;  /* 25 s */
const int32_t service_period = 600; /* 300 s */
const int32_t idle_start_tick = 600;

const uint32_t error_not_all_assigned = 1300;

/* How long an ended hook has to clean up before it is ended outright. */
const int hook_grace_default_ms = 2000;
std::atomic<int> hook_grace_ms{hook_grace_default_ms};

/* Ticks between leaving secure mode: twice the setting's seconds. A setting
 * at or below zero means the default minute; 64 bits keep the product from
 * overflowing. */
int64_t leave_period(void)
{
	int64_t seconds = plugin_settings_get()->leave_secure_mode_seconds;
	if (seconds <= 0)
		seconds = 60;
	return 2 * seconds;
}

void report_each(void (*callback)(void *, struct paired_host *))
{
	paired_host_foreach_timed(callback, nullptr);
}

void report_dinput_hang(void *, struct paired_host *entry)
{
	report_error("directinput_hang", entry);
}

void report_windisc(void *, struct paired_host *entry)
{
	report_error("windisc", entry);
}

bool idle_report_done(void *)
{
	return true;
}

/* Hooks are the operator's programs: each is asked to end (TERM) and ended
 * outright after the grace. A hook this module started leads a session of
 * its own, which is ended with it, whatever it started before or after the
 * TERM. Another process of the hook's program is ended with its
 * descendants (TERM to them too, so that a shell whose foreground child ends
 * runs its trap). */
bool end_hook(const process_list *snapshot, uint32_t pid)
{
	int grace = hook_grace_ms.load();
	if (plat::proc_end_session(pid, grace))
		return true;
	if (plat::proc_end_tree(*snapshot, pid, 3, grace))
		return true;
	return kill_process(snapshot, pid);
}

/* Carries out the requests one after another, until none is left. */
void run_hook_requests(void)
{
	std::lock_guard<std::mutex> lock(hook_mutex);
	for (;;) {
		hook_request r;
		{
			std::lock_guard<std::mutex> taken(request_mutex);
			hook_running = !hook_requests.empty();
			if (!hook_running)
				return;
			r = std::move(hook_requests.front());
			hook_requests.pop_front();
		}
		uint32_t pid = r.slot->load();
		run_hook(&pid, r.command_line.c_str(), r.end_mode);
		r.slot->store(pid);
	}
}

void hook_thread_body(struct stoppable_thread *self)
{
	pthread_setname_np(pthread_self(), "idle-hooks");
	for (;;) {
		run_hook_requests();
		/* Passing `woken` makes the wait take wakes: a new request ends
		 * it. A request asked for before the stop is still carried out. */
		bool woken = false;
		if (stoppable_thread_wait(self, std::chrono::hours(1), &woken)) {
			run_hook_requests();
			return;
		}
	}
}

/* Has the hook thread carry out the requests; without the thread they are
 * carried out here, as late as that is, rather than never. */
void start_hook_requests(void)
{
	if (stoppable_thread_start(&hook_thread, hook_thread_body)) {
		stoppable_thread_wake(&hook_thread);
		return;
	}
	blog(LOG_WARNING, "idle duties: the hook thread did not start");
	run_hook_requests();
}

/* Logs the operation and, when the hook is enabled, leaves the request to
 * the hook thread; the caller goes on at once. */
void call_hook(const char *name, bool enabled, std::atomic<uint32_t> *slot,
	       const char *command_line, bool end_mode)
{
	blog(LOG_INFO, "%s", name);
	if (!enabled)
		return;
	{
		std::lock_guard<std::mutex> lock(request_mutex);
		std::erase_if(hook_requests, [slot](const hook_request &r) { return r.slot == slot; });
		hook_requests.push_back({slot, command_line, end_mode});
	}
	start_hook_requests();
}

void dinput_check_thread(void)
{
	/* Named, so that a probe left waiting on a device shows in a thread
	 * list. */
	pthread_setname_np(pthread_self(), "input-probe");
	plat::sys_dinput_probe();
	intptr_t handle = vmulti_find_device(0, 0);
	if (handle != 0 && handle != plat::HID_INVALID_HANDLE)
		plat::hid_close(handle);
	dinput_check_running.store(false);
}

/* The input check of idle tick n; nothing while the last probe still runs. */
void start_dinput_check(int32_t n)
{
	if (!is_win8_or_above() || reboot_requested.load())
		return;
	bool idle = false;
	if (!dinput_check_running.compare_exchange_strong(idle, true))
		return;
	dinput_check_tick.store(n);
	dinput_hang_counted.store(false);
	blog(LOG_INFO, "check_direct_input start");
	/* Detached on purpose, and not waited for when the module goes: a
	 * probe that hangs in a driver's open cannot be woken, and its hang is
	 * what the check looks for. It touches nothing of GLib's or libobs'
	 * and only this module's atomics when it ends. */
	try {
		std::thread(dinput_check_thread).detach();
	} catch (...) {
		/* No check ran, so none can hang. */
		dinput_check_running.store(false);
	}
}

} // namespace

void activity_tick(bool active)
{
	if (active) {
		int32_t old;
		{
			std::lock_guard<std::mutex> lock(idle_mutex);
			old = idle_ticks;
			idle_ticks = 0;
		}
		if (old >= idle_start_tick)
			call_hook_on_idle_end();
		if (old >= busy_end_tick)
			call_hook_on_busy_start();
		return;
	}

	int32_t n;
	{
		std::lock_guard<std::mutex> lock(idle_mutex);
		if (idle_ticks < INT32_MAX)
			idle_ticks++;
		n = idle_ticks;
	}
	if (n % leave_period() == 0)
		leave_secure_mode();
	if (n == busy_end_tick)
		call_hook_on_busy_end();
	if (n % monitor_period == 0)
		check_monitors();
	if (n % dinput_period == 0)
		start_dinput_check(n);
	int32_t started = dinput_check_tick.load();
	if (started > 0 && (int64_t)n == (int64_t)started + dinput_timeout &&
	    dinput_check_running.load() && !dinput_hang_counted.exchange(true)) {
		blog(LOG_WARNING, "directinput hang found, rebooting");
		report_each(report_dinput_hang);
		reboot_requested.store(true);
	}
	if (n % service_period == 0) {
		host_checker(nullptr, nullptr, host_check_idle_done, nullptr);
		if (auto_close.load())
			kill_all_process(0);
		if (reboot_requested.exchange(false))
			reboot_host();
	}
	if (n == idle_start_tick)
		call_hook_on_idle_start();
}

void set_auto_close(bool enabled)
{
	auto_close.store(enabled);
}

void set_reboot_requested(void)
{
	reboot_requested.store(true);
}

void call_hook_on_idle_start(void)
{
	const plugin_settings *s = plugin_settings_get();
	call_hook("call_hook_on_idle_start", s->enable_hook_idle, &hook_idle_pid, s->hook_idle,
		  false);
}

void call_hook_on_idle_end(void)
{
	const plugin_settings *s = plugin_settings_get();
	call_hook("call_hook_on_idle_end", s->enable_hook_idle, &hook_idle_pid, s->hook_idle, true);
}

void call_hook_on_busy_start(void)
{
	const plugin_settings *s = plugin_settings_get();
	call_hook("call_hook_on_busy_start", s->enable_hook_busy, &hook_busy_pid, s->hook_busy,
		  false);
}

void call_hook_on_busy_end(void)
{
	const plugin_settings *s = plugin_settings_get();
	call_hook("call_hook_on_busy_end", s->enable_hook_busy, &hook_busy_pid, s->hook_busy, true);
}

void run_hook(uint32_t *slot, const char *command_line, bool end_mode)
{
	if (!command_line || !*command_line) {
		*slot = 0;
		return;
	}
	process_list snapshot;
	process_snapshot(&snapshot);
	if (*slot && end_hook(&snapshot, *slot)) {
		/* Ended: not to be found and ended again below. */
		uint32_t ended = *slot;
		std::erase_if(snapshot, [ended](const plat::proc_entry &e) { return e.pid == ended; });
		*slot = 0;
	}

	uint32_t r = 0;
	char first[PLUGIN_PATH_MAX];
	bool have_first = command_line_first_arg(command_line, first, sizeof first);
	std::string folder;
	if (have_first) {
		const char *slash = strrchr(first, '/');
		const char *name = slash ? slash + 1 : first;
		folder = slash ? std::string(first, (size_t)(slash - first)) : std::string();
		uint32_t pid = find_process(&snapshot, first, name, true);
		if (pid)
			r = end_hook(&snapshot, pid) ? 0 : pid;
	}
	if (!end_mode && have_first)
		r = create_process_session(command_line, folder.c_str());
	*slot = r;
}

void check_monitors(void)
{
	if (!is_win8_or_above())
		return;
	for (const std::string &name : plat::sys_monitors()) {
		if (!strcasestr(name.c_str(), "WinDisc"))
			continue;
		blog(LOG_WARNING, "WinDisc found, rebooting");
		if (!windisc_reported.exchange(true)) {
			report_each(report_windisc);
			reboot_requested.store(true);
		}
		break;
	}
}

void check_direct_input(void)
{
	int32_t n;
	{
		std::lock_guard<std::mutex> lock(idle_mutex);
		n = idle_ticks;
	}
	start_dinput_check(n);
}

void reboot_host(void)
{
	if (plugin_settings_get()->reboot_disabled) {
		blog(LOG_INFO, "reboot scheduled but disabled");
		return;
	}
	if (plat::sys_open_process_token() != 0)
		return;
	uint32_t error = plat::sys_lookup_shutdown_privilege();
	if (error != 0) {
		printf("LookupPrivilegeValue error: %u\n", error);
		return;
	}
	bool adjusted = false;
	error = plat::sys_adjust_shutdown_privilege(&adjusted);
	if (!adjusted) {
		printf("AdjustTokenPrivileges error: %u\n", error);
		return;
	}
	if (error == error_not_all_assigned) {
		printf("The token does not have the specified privilege. \n");
		return;
	}
	/* logind decides (through polkit) whether this host may restart the
	 * machine; a refusal leaves the host running like the failed steps
	 * above. */
	std::string refused;
	if (plat::sys_reboot(&refused))
		blog(LOG_WARNING, "reboot ordered");
	else
		blog(LOG_WARNING, "reboot refused: %s", refused.c_str());
}

void report_idle(void *, struct paired_host *entry)
{
	if (entry->name[0])
		host_reporter(entry->name, "{\"idle_seconds\":300}", idle_report_done, nullptr);
}

bool host_check_idle_done(void *param)
{
	paired_host_foreach_timed(report_idle, param);
	return true;
}

void idle_duties_resume_hooks(void)
{
	stoppable_thread_resume(&hook_thread);
	/* Requests made while the module was away. */
	if (idle_hooks_pending())
		start_hook_requests();
}

void idle_duties_stop_hooks(void)
{
	stoppable_thread_stop(&hook_thread);
}

void idle_hook_pids(uint32_t *idle_pid, uint32_t *busy_pid)
{
	*idle_pid = hook_idle_pid.load();
	*busy_pid = hook_busy_pid.load();
}

bool idle_hooks_pending(void)
{
	std::lock_guard<std::mutex> lock(request_mutex);
	return hook_running || !hook_requests.empty();
}

void idle_hook_grace_for_test(int ms)
{
	hook_grace_ms.store(ms > 0 ? ms : hook_grace_default_ms);
}

bool idle_reboot_requested(void)
{
	return reboot_requested.load();
}

bool idle_dinput_check_running(void)
{
	return dinput_check_running.load();
}

void idle_duties_reset_for_test(void)
{
	{
		std::lock_guard<std::mutex> lock(idle_mutex);
		idle_ticks = 0;
	}
	auto_close.store(true);
	reboot_requested.store(false);
	dinput_check_tick.store(0);
	dinput_hang_counted.store(false);
	windisc_reported.store(false);
}
