/* secure_mode: while a time-limited guest plays, games run on a private
 * desktop, the task bar is hidden, remote-control and store windows are
 * hidden, and file managers, task managers, file dialogs and browsers are
 * ended. A desktop is an X display (plat desk). */
#include "secure_mode.h"

#include "client_session.h"
#include "desk.h"
#include "guest_view.h"
#include "http_session.h"
#include "paired_hosts.h"
#include "process_cleanup.h"
#include "process_kill.h"
#include "process_start.h"
#include "stoppable_thread.h"
#include "win.h"
#include "win_roles.h"

#include <obs-module.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <strings.h>
#include <vector>

namespace {

std::atomic<bool> secure_mode{false};
std::atomic<bool> watch_started{false};
/* The watch thread, stopped and joined when the module goes. Never
 * destroyed (see stoppable_thread.h). */
stoppable_thread &watch = *new stoppable_thread;
std::atomic<int> current_desktop_index{-1};

/* Desktop switches, entering and leaving, and the loss of the private
 * desktop happen one at a time. */
std::recursive_mutex switch_mutex;

/* A private desktop that could not be had is not tried again before this
 * (steady clock, ns; 0: no refusal pending): each try may start an X server
 * and wait for it under the switch lock. */
std::atomic<int64_t> refused_until{0};
const std::chrono::seconds refusal_back_off{30};

int64_t steady_now(void)
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(
		       std::chrono::steady_clock::now().time_since_epoch())
		.count();
}

/* The kept desktops; empty until found. */
std::mutex desktop_mutex;
std::string default_desktop;
std::string private_desktop;

/* The desktop's own task bars (panels, docks) hidden on entering. */
std::mutex taskbar_mutex;
std::vector<plat::window_id> hidden_taskbars;

const char *const hidden_window_list[] = {"TeamViewer", "Steam"};
const char *const closed_window_list[] = {"ExploreWClass", "CabinetWClass", "TaskManagerWindow"};
const char *const file_view_classes[] = {"SHELLDLL_DefView", "SysTreeView32"};

#define TASKBAR_CLASS "Shell_TrayWnd"
#define DIALOG_CLASS "#32770"

template <size_t N> bool in_list(const char *const (&list)[N], const std::string &text)
{
	for (const char *entry : list)
		if (strcasecmp(entry, text.c_str()) == 0)
			return true;
	return false;
}

/* The window's class or title is an entry, or the window plays an entry's
 * part on this desktop (plat win_roles). */
template <size_t N> bool names_either(const char *const (&list)[N], const plat::window_info &w)
{
	if (in_list(list, w.class_name) || in_list(list, w.title))
		return true;
	for (const char *entry : list)
		if (plat::win_plays(entry, w))
			return true;
	return false;
}

bool display_of(bool (*get)(std::string *), std::string *display)
{
	std::string name;
	return get(&name) && plat::desk_display(name, display);
}

void set_taskbar_shown(bool shown)
{
	std::string display;
	if (!display_of(default_desktop_get, &display))
		return;
	plat::window_id bar = plat::win_find(TASKBAR_CLASS, "", display);
	if (bar) {
		if (shown)
			plat::win_show(bar, display);
		else
			plat::win_hide(bar, display);
	}
	/* The panels and docks that play its part come back as they were. */
	std::lock_guard<std::mutex> lock(taskbar_mutex);
	if (shown) {
		for (plat::window_id w : hidden_taskbars)
			plat::win_show(w, display);
		hidden_taskbars.clear();
		return;
	}
	for (const plat::window_info &w : plat::win_list(display))
		if (w.visible && w.id != bar && plat::win_plays(TASKBAR_CLASS, w) &&
		    plat::win_hide(w.id, display))
			hidden_taskbars.push_back(w.id);
}

bool is_file_dialog(const plat::window_info &w, const std::string &display)
{
	for (const char *view : file_view_classes)
		if (plat::win_plays(view, w))
			return true;
	if (w.class_name != DIALOG_CLASS)
		return false;
	for (const plat::window_info &child : plat::win_children(w.id, display))
		if (in_list(file_view_classes, child.class_name))
			return true;
	return false;
}

/* mode 0: the default desktop, mode 1: the private one. */
void hide_window_cb(const plat::window_info &w, const std::string &display, int mode)
{
	if (!w.visible || w.title.empty())
		return;
	if (names_either(hidden_window_list, w))
		plat::win_hide(w.id, display);
	if (mode != 1)
		return;
	if (names_either(closed_window_list, w) ||
	    is_file_dialog(w, display))
		kill_window_owner(w.id, display.c_str());
}

/* The private desktop once it is kept; a pass over windows does not make
 * one. */
bool private_desktop_kept(std::string *name)
{
	std::lock_guard<std::mutex> lock(desktop_mutex);
	*name = private_desktop;
	return !name->empty();
}

void hide_desktop_windows(bool (*get)(std::string *), int mode)
{
	std::string display;
	if (!display_of(get, &display))
		return;
	for (const plat::window_info &w : plat::win_list(display))
		hide_window_cb(w, display, mode);
}

void report_desktop_lock(void *, struct paired_host *entry)
{
	report_error("desktop_lock", entry);
}

/* The guests' visits do not go ahead: logged, reported to the service as a
 * locked desktop, and their sessions ended. */
void end_guest_visits(const char *why)
{
	blog(LOG_WARNING, "secure mode: %s; the guest's visit does not go ahead", why);
	paired_host_foreach_timed(report_desktop_lock, nullptr);
	session_end_time_limited_all();
}

/* Within the back-off after a private desktop could not be had, a guest is
 * refused as then, at once: no new X server, no switch lock. */
bool refused_for_now(void)
{
	if (steady_now() >= refused_until.load())
		return false;
	blog(LOG_DEBUG, "secure mode: no private desktop yet; the guest's visit does not go ahead");
	paired_host_foreach_timed(report_desktop_lock, nullptr);
	session_end_time_limited_all();
	return true;
}

/* A private desktop whose X server ended is forgotten (the default desktop
 * is the input desktop again) and made anew for the next guest; the visit
 * during which it ended ends. One whose publication as the input desktop
 * was lost is published again, or else goes the same way. */
void check_private_desktop(void)
{
	std::lock_guard<std::recursive_mutex> lock(switch_mutex);
	if (!private_desktop_active())
		return;
	std::string name;
	{
		std::lock_guard<std::mutex> kept(desktop_mutex);
		name = private_desktop;
	}
	if (name.empty())
		return;
	const char *why = "the private desktop's X server ended";
	if (plat::desk_alive(name)) {
		if (plat::desk_input_held())
			return;
		/* Its publication was lost (the connection that held it dropped,
		 * or another client took the selection): the guests' view is
		 * closed already, and opens again on the capture's word about a
		 * new one. */
		guest_view_close();
		uint32_t error = 0;
		if (plat::desk_switch(name, &error)) {
			guest_view_open();
			blog(LOG_WARNING, "secure mode: the private desktop was published again");
			return;
		}
		why = "the private desktop cannot be published";
	}
	guest_view_close();
	plat::desk_close(name);
	{
		std::lock_guard<std::mutex> kept(desktop_mutex);
		private_desktop.clear();
	}
	current_desktop_index.store(0);
	end_guest_visits(why);
}

void watch_thread(struct stoppable_thread *self)
{
	for (unsigned count = 1;; count++) {
		if (stoppable_thread_wait(self, std::chrono::milliseconds(1000)))
			return;
		/* A guest's time also runs out when none of its connections is
		 * there to notice (a local one is not timed): its games end. */
		end_ended_visits();
		if (!secure_mode.load())
			continue;
		check_private_desktop();
		if (count % 5 == 0) {
			process_list snapshot;
			process_snapshot(&snapshot);
			kill_browsers(&snapshot);
		}
		if (count % 2 == 0)
			hide_windows();
	}
}

} // namespace

void secure_mode_resume_watch(void)
{
	stoppable_thread_resume(&watch);
	watch_started.store(false);
}

void secure_mode_stop_watch(void)
{
	stoppable_thread_stop(&watch);
}

bool is_secure_mode(void)
{
	return secure_mode.load();
}

bool enter_secure_mode(void)
{
	if (!watch_started.exchange(true) && !stoppable_thread_start(&watch, watch_thread))
		blog(LOG_WARNING, "enter_secure_mode: the watch thread did not start");
	/* Every command of a guest asks: the usual answer takes no lock. */
	if (secure_mode.load() && private_desktop_active())
		return true;
	if (refused_for_now())
		return false;
	std::lock_guard<std::recursive_mutex> lock(switch_mutex);
	if (secure_mode.load() && private_desktop_active())
		return true;
	if (refused_for_now())
		return false;
	/* The guest's own desktop first: without it nothing is locked down and
	 * the owner's desktop stays as it was. */
	switch_desktop(1);
	if (!private_desktop_active()) {
		refused_until.store(steady_now() +
				    std::chrono::nanoseconds(refusal_back_off).count());
		end_guest_visits("the private desktop cannot be had");
		return false;
	}
	refused_until.store(0);
	if (!secure_mode.load()) {
		set_taskbar_shown(false);
		hide_windows();
		secure_mode.store(true);
	}
	return true;
}

void leave_secure_mode(void)
{
	std::lock_guard<std::recursive_mutex> lock(switch_mutex);
	switch_desktop(0);
	if (secure_mode.exchange(false))
		set_taskbar_shown(true);
}

bool default_desktop_get(std::string *name)
{
	std::lock_guard<std::mutex> lock(desktop_mutex);
	if (default_desktop.empty()) {
		/* A thread that switched to the private desktop (and stays
		 * attached to it) asks for the host's desktop all the same. */
		std::string mine = plat::desk_thread();
		if (mine.empty() || mine == PRIVATE_DESKTOP_NAME || mine == PLAT_NO_DESKTOP)
			mine = PLAT_DEFAULT_DESKTOP;
		if (!plat::desk_open(mine))
			return false;
		default_desktop = mine;
	}
	*name = default_desktop;
	return true;
}

bool private_desktop_get(std::string *name)
{
	std::lock_guard<std::mutex> lock(desktop_mutex);
	if (private_desktop.empty()) {
		/* Opened, or else created: a private X server of its own. */
		uint32_t error = 0;
		if (!plat::desk_open(PRIVATE_DESKTOP_NAME)) {
			if (!plat::desk_create(PRIVATE_DESKTOP_NAME, &error)) {
				blog(LOG_WARNING, "private desktop: cannot be created (%u)", error);
				return false;
			}
			std::string display;
			plat::desk_display(PRIVATE_DESKTOP_NAME, &display);
			blog(LOG_INFO, "private desktop created on display %s", display.c_str());
		}
		private_desktop = PRIVATE_DESKTOP_NAME;
	}
	*name = private_desktop;
	return true;
}

void desktop_lock_check(void)
{
	if (!plat::desk_open_input())
		paired_host_foreach_timed(report_desktop_lock, nullptr);
}

bool switch_desktop(int index)
{
	std::lock_guard<std::recursive_mutex> lock(switch_mutex);
	if (index == current_desktop_index.load())
		return false;
	desktop_lock_check();
	std::string name;
	if (index == 0) {
		if (!default_desktop_get(&name))
			return false;
	} else if (index == 1) {
		if (!private_desktop_get(&name))
			return false;
	} else {
		return false;
	}
	/* No guest is sent a frame of a desktop other than its own. */
	if (index != 1)
		guest_view_close();
	uint32_t error = 0;
	if (!plat::desk_switch(name, &error)) {
		blog(LOG_INFO, "switch_desktop %d fail %x", index, error);
		if (current_desktop_index.load() == 1)
			guest_view_open();
		return false;
	}
	plat::desk_set_thread(name);
	current_desktop_index.store(index);
	if (index == 1)
		guest_view_open();
	blog(LOG_INFO, "switch_desktop %d success", index);
	return true;
}

bool private_desktop_active(void)
{
	return current_desktop_index.load() == 1;
}

bool guest_desktop_get(std::string *name)
{
	{
		std::lock_guard<std::mutex> kept(desktop_mutex);
		*name = private_desktop;
	}
	if (!secure_mode.load() || !private_desktop_active() || name->empty()) {
		name->clear();
		return false;
	}
	return true;
}

void attach_thread_to_active_desktop(void)
{
	/* The kept private desktop only: an X server is made by a guest's
	 * request on the first player's side, under its back-off. */
	std::string name;
	int index = current_desktop_index.load();
	if ((index == 0 && default_desktop_get(&name)) || (index == 1 && private_desktop_kept(&name)))
		plat::desk_set_thread(name);
}

void hide_windows(void)
{
	hide_desktop_windows(default_desktop_get, 0);
	hide_desktop_windows(private_desktop_kept, 1);
}

void secure_mode_session_cleanup(void)
{
	std::lock_guard<std::recursive_mutex> switching(switch_mutex);
	leave_secure_mode();
	guest_view_close();
	refused_until.store(0);
	std::lock_guard<std::mutex> lock(desktop_mutex);
	/* A desktop created here ends with its X server. */
	if (!private_desktop.empty())
		plat::desk_close(private_desktop);
	default_desktop.clear();
	private_desktop.clear();
}
