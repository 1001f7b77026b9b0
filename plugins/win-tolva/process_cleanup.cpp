/* process_cleanup: games ended as process trees; the launcher told to quit. */
#include "process_cleanup.h"

#include "cmdline.h"
#include "desk.h"
#include "game_launch.h"
#include "game_list.h"
#include "plugin_settings.h"
#include "process_kill.h"
#include "process_start.h"
#include "win_roles.h"

#include <obs-module.h>

#include <atomic>
#include <chrono>
#include <string.h>
#include <strings.h>
#include <string>
#include <vector>

namespace {

const char *const browser_list[] = {"iexplore.exe", "chrome.exe", "MicrosoftEdge.exe"};

std::atomic<plat::window_id> launcher_window{0};

/* How long an ended process may take to be gone before it counts as still
 * running. */
const int end_wait_ms = 1000;

/* How long a cancel waits for the launchers to take its quit message, all
 * of them together, every step of sending included. The launcher reads its
 * channel between the events of its window; it blocks only for the short
 * waits of its helper programs. One that does not take the message in this
 * time is ended. */
const int launcher_quit_wait_ms = 5000;

/* Ends the process found and tells whether it still runs afterwards. */
int end_and_count(const process_list *snapshot, uint32_t pid)
{
	if (!pid)
		return 0;
	kill_process(snapshot, pid);
	return plat::proc_wait_ended(pid, end_wait_ms) ? 0 : 1;
}

int end_by_name(const process_list *snapshot, const char *path, const char *name, bool owner_check)
{
	return end_and_count(snapshot, find_process(snapshot, path, name, owner_check));
}

int kill_game(const process_list *snapshot, game_info *entry, bool owner_check)
{
	int left = 0;
	if (entry->pid) {
		/* A stored id that now names another process is only forgotten. */
		if (game_pid_alive(entry)) {
			kill_process(snapshot, entry->pid);
			if (!plat::proc_wait_ended(entry->pid, end_wait_ms))
				left++;
		}
		entry->pid = 0;
	}
	char first[GAME_FIELD_MAX];
	if (entry->launcher_cmd[0] && command_line_first_arg(entry->launcher_cmd, first, sizeof first)) {
		const char *slash = strrchr(first, '/');
		left += end_by_name(snapshot, first, slash ? slash + 1 : first, owner_check);
	}
	if (entry->extra_exe_name[0]) {
		std::string names = entry->extra_exe_name;
		for (size_t at = 0; at <= names.size();) {
			size_t semi = names.find(';', at);
			if (semi == std::string::npos)
				semi = names.size();
			std::string name = names.substr(at, semi - at);
			if (!name.empty())
				left += end_and_count(snapshot, find_extra_process(snapshot, entry,
										   name.c_str(), owner_check));
			at = semi + 1;
		}
	}
	if (entry->exe_path[0])
		left += end_by_name(snapshot, entry->exe_path, entry->exe_name, owner_check);

	const plugin_settings *settings = plugin_settings_get();
	if (settings->enable_sandboxie && entry->sandboxie) {
		std::vector<std::string> argv = plat::cmdline_split(settings->sandboxie_cmdline);
		argv.push_back("/terminate");
		uint32_t pid = create_process_argv(argv, entry->work_dir, entry->on_private_desktop);
		if (pid)
			plat::proc_wait_ended(pid, 2000);
	}
	entry->launch_state = GAME_LAUNCH_IDLE;
	entry->launch_id = 0;
	return left;
}

} // namespace

int kill_all_process(int scope)
{
	process_list snapshot;
	process_snapshot(&snapshot);
	bool owner_check = !(scope & KILL_SCOPE_ALL_USERS);
	int left = 0;
	game_list_lock();
	for (size_t i = 0; i < game_list_count_locked(); i++) {
		game_info *entry = game_list_at_locked(i);
		if ((scope & KILL_SCOPE_PRIVATE_ONLY) && !entry->privacy)
			continue;
		left += kill_game(&snapshot, entry, owner_check);
	}
	game_list_unlock();
	if (scope & KILL_SCOPE_BROWSERS)
		kill_browsers(&snapshot);
	return left;
}

int end_ended_visits(void)
{
	process_list snapshot;
	bool taken = false;
	int left = 0;
	game_list_lock();
	for (size_t i = 0; i < game_list_count_locked(); i++) {
		game_info *entry = game_list_at_locked(i);
		if (entry->visit_ended || !game_visit_over(entry))
			continue;
		/* Taken under the lock: no start of the game can slip past it. */
		if (!taken)
			process_snapshot(&snapshot);
		taken = true;
		blog(LOG_INFO, "the guest's visit is over: %s ends", entry->name);
		left += kill_game(&snapshot, entry, true);
		entry->visit_ended = true;
	}
	game_list_unlock();
	return left;
}

void kill_browsers(const process_list *snapshot)
{
	for (const char *name : browser_list) {
		/* The Windows name, then the programs that play its part here. */
		std::vector<std::string> names = plat::win_role_programs(name);
		names.insert(names.begin(), name);
		for (const std::string &program : names) {
			uint32_t pid = find_process(snapshot, nullptr, program.c_str(), true);
			if (pid)
				kill_process(snapshot, pid);
		}
	}
}

/* Where the launcher's windows can be: the input desktop's display first (a
 * guest's launcher runs on the private desktop while secure mode holds it),
 * then the default desktop's. */
static std::vector<std::string> launcher_displays(void)
{
	std::vector<std::string> displays;
	std::string input = plat::desk_input_display();
	std::string def;
	plat::desk_display(PLAT_DEFAULT_DESKTOP, &def);
	if (!input.empty() && input != def)
		displays.push_back(input);
	displays.push_back(def);
	return displays;
}

/* The launcher that runs from the host application's folder, or 0. */
static uint32_t running_launcher(const process_list *snapshot)
{
	std::string folder = host_app_folder();
	if (folder.empty())
		return 0;
	std::string launcher = folder + "/" LAUNCHER_EXE_NAME;
	return find_process(snapshot, launcher.c_str(), LAUNCHER_EXE_NAME, true);
}

/* Posts LAUNCHER_MSG_QUIT to the process's top-level windows; true when at
 * least one of them took it. */
static bool post_quit(uint32_t pid)
{
	bool taken = false;
	for (const std::string &display : launcher_displays())
		for (const plat::window_info &w : plat::win_list(display))
			if (w.pid == pid && plat::win_post_message(w, LAUNCHER_MSG_QUIT, 0, 0))
				taken = true;
	return taken;
}

void close_launcher_windows(void)
{
	process_list snapshot;
	process_snapshot(&snapshot);
	uint32_t pid = running_launcher(&snapshot);
	if (pid)
		post_quit(pid);
}

/* Tells the launcher process to quit (through its first window, else its
 * message channel) and waits until it took the message off its channel or
 * stopped listening: true then. False when no message reaches it (still
 * starting, before its channel listens, or the sandbox command in front of
 * it) or it did not take it in time. */
static bool tell_launcher_to_quit(uint32_t pid, int timeout_ms)
{
	plat::window_info target;
	target.pid = pid;
	for (const std::string &display : launcher_displays())
		for (const plat::window_info &w : plat::win_list(display))
			if (w.pid == pid && !target.id)
				target = w;
	return plat::win_post_message_wait(target, LAUNCHER_MSG_QUIT, 0, 0, timeout_ms) == 1;
}

int cancel_launcher(void)
{
	process_list snapshot;
	process_snapshot(&snapshot);
	std::vector<plat::proc_entry> launchers;
	plat::proc_entry e;
	uint32_t found = running_launcher(&snapshot);
	if (found && plat::proc_read(found, &e))
		launchers.push_back(e);
	launcher_process last = launcher_started_last();
	if (last.pid && last.pid != found && plat::proc_read(last.pid, &e) && !e.zombie &&
	    e.start_time == last.start_time)
		launchers.push_back(e);
	std::chrono::steady_clock::time_point deadline =
		std::chrono::steady_clock::now() + std::chrono::milliseconds(launcher_quit_wait_ms);
	for (const plat::proc_entry &launcher : launchers) {
		/* Taken: the launcher starts no game from now on, and the one it
		 * may have started before is the caller's to end. */
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
			deadline - std::chrono::steady_clock::now());
		if (tell_launcher_to_quit(launcher.pid, left.count() > 0 ? (int)left.count() : 0))
			continue;
		if (!plat::proc_read(launcher.pid, &e) || e.zombie || e.start_time != launcher.start_time)
			continue;
		blog(LOG_INFO, "cancel: the launcher (%u) cannot take the quit message; it is ended",
		     launcher.pid);
		process_list now;
		process_snapshot(&now);
		kill_process(&now, launcher.pid);
		plat::proc_wait_ended(launcher.pid, end_wait_ms);
	}
	return (int)launchers.size();
}

plat::window_id find_launcher_window(void)
{
	std::vector<std::string> displays = launcher_displays();
	plat::window_info info;
	plat::window_id kept = launcher_window.load();
	if (kept)
		for (const std::string &display : displays)
			if (plat::win_get(kept, &info, display) && info.visible)
				return kept;
	launcher_window.store(0);
	for (const std::string &display : displays) {
		for (const plat::window_info &w : plat::win_list(display)) {
			if (!w.visible)
				continue;
			std::string title = w.title.substr(0, 256 * 4);
			if (strcasestr(title.c_str(), "Brivak launcher") ||
			    strstr(title.c_str(), "布瓦克启动器")) {
				launcher_window.store(w.id);
				return w.id;
			}
		}
	}
	return 0;
}
