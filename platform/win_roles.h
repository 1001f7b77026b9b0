/* win_roles: the windows and programs of a Linux desktop that play the part
 * of a Windows window class, title or program name the lock-down acts on.
 * One table (win_roles.cpp); a new desktop program is one more name in it. */
#pragma once

#include "win.h"

#include <string>
#include <vector>

namespace plat {

struct win_role {
	/* The Windows names this entry stands for: window classes and titles
	 * ("Shell_TrayWnd", "CabinetWClass") or program file names
	 * ("chrome.exe"). */
	std::vector<std::string> windows_names;
	/* A window plays the part when one of these matches (case-insensitive,
	 * whole text): */
	std::vector<std::string> classes;  /* the class part of WM_CLASS */
	std::vector<std::string> programs; /* the file name of the owner's program */
	std::vector<std::string> types;    /* one of its _NET_WM_WINDOW_TYPE values */
	std::vector<std::string> roles;    /* its WM_WINDOW_ROLE */
	/* titles that count on a window of type _NET_WM_WINDOW_TYPE_DIALOG */
	std::vector<std::string> dialog_titles;
};

/* The table's entry for a Windows name (case-insensitive); NULL when the
 * table has none. */
const win_role *win_role_find(const std::string &windows_name);
/* The window is one of the Linux windows the table gives for the Windows
 * name. The Windows name itself is not compared: the caller does that as its
 * own rules say. */
bool win_plays(const std::string &windows_name, const window_info &window);
/* The program file names the table gives for a Windows program name. */
std::vector<std::string> win_role_programs(const std::string &windows_name);

} // namespace plat
