#include "win_roles.h"

#include "proc.h"

#include <strings.h>

namespace plat {

namespace {

const char dialog_type[] = "_NET_WM_WINDOW_TYPE_DIALOG";

const std::vector<win_role> roles_table = {
	/* The task bar: the desktop's panels and docks. */
	{{"Shell_TrayWnd"},
	 {"Xfce4-panel", "Lxpanel", "lxqt-panel", "Mate-panel", "Gnome-panel", "Budgie-panel",
	  "Tint2", "Polybar", "Plank", "Cairo-dock", "Docky", "latte-dock"},
	 {},
	 {"_NET_WM_WINDOW_TYPE_DOCK"},
	 {},
	 {}},
	/* Remote control and the game store: hidden, not ended. */
	{{"TeamViewer"}, {"TeamViewer"}, {"TeamViewer"}, {}, {}, {}},
	{{"Steam"}, {"Steam", "steamwebhelper"}, {"steam", "steamwebhelper"}, {}, {}, {}},
	/* Explorer's folder windows: the file managers. */
	{{"ExploreWClass", "CabinetWClass"},
	 {"Nautilus", "org.gnome.Nautilus", "Thunar", "Pcmanfm", "pcmanfm-qt", "dolphin", "Nemo",
	  "Caja", "konqueror", "Spacefm", "Doublecmd", "krusader", "Xfe", "io.elementary.files"},
	 {"nautilus", "thunar", "pcmanfm", "pcmanfm-qt", "dolphin", "nemo", "caja", "konqueror",
	  "spacefm", "doublecmd", "krusader", "xfe", "io.elementary.files"},
	 {},
	 {},
	 {}},
	/* Task Manager: the system monitors. */
	{{"TaskManagerWindow"},
	 {"Gnome-system-monitor", "plasma-systemmonitor", "ksysguard", "Xfce4-taskmanager",
	  "Lxtask", "Mate-system-monitor", "qps", "lxqt-taskmanager"},
	 {"gnome-system-monitor", "plasma-systemmonitor", "ksysguard", "xfce4-taskmanager",
	  "lxtask", "mate-system-monitor", "qps"},
	 {},
	 {},
	 {}},
	/* File and folder dialogs (a dialog holding a file view): GTK's file
	 * chooser carries its role; Qt's own dialog carries only its default
	 * titles (the program's class, no role). */
	{{"SHELLDLL_DefView", "SysTreeView32"},
	 {},
	 {},
	 {},
	 {"GtkFileChooserDialog"},
	 {"Open", "Save As", "Find Directory"}},
	/* The browsers. */
	{{"iexplore.exe"}, {}, {"firefox", "firefox-esr", "firefox-bin"}, {}, {}, {}},
	{{"chrome.exe"}, {}, {"chrome", "chromium", "chromium-browser"}, {}, {}, {}},
	{{"MicrosoftEdge.exe"}, {}, {"msedge", "microsoft-edge"}, {}, {}, {}},
};

bool same(const std::string &a, const std::string &b)
{
	return strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool listed(const std::vector<std::string> &list, const std::string &text)
{
	if (text.empty())
		return false;
	for (const std::string &entry : list)
		if (same(entry, text))
			return true;
	return false;
}

} // namespace

const win_role *win_role_find(const std::string &windows_name)
{
	for (const win_role &role : roles_table)
		if (listed(role.windows_names, windows_name))
			return &role;
	return nullptr;
}

bool win_plays(const std::string &windows_name, const window_info &window)
{
	const win_role *role = win_role_find(windows_name);
	if (!role)
		return false;
	if (listed(role->classes, window.class_name) || listed(role->roles, window.role))
		return true;
	bool dialog = false;
	for (const std::string &type : window.types) {
		if (listed(role->types, type))
			return true;
		dialog = dialog || type == dialog_type;
	}
	if (dialog && listed(role->dialog_titles, window.title))
		return true;
	proc_entry owner;
	return !role->programs.empty() && window.pid && proc_read(window.pid, &owner) &&
	       !owner.zombie && listed(role->programs, owner.image_name);
}

std::vector<std::string> win_role_programs(const std::string &windows_name)
{
	const win_role *role = win_role_find(windows_name);
	return role ? role->programs : std::vector<std::string>();
}

} // namespace plat
