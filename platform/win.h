/* win: the top-level windows of an X display, and window messages posted to
 * the process that owns a window.
 *
 * A message travels over a per-user channel: each receiving process listens
 * on a Unix socket named after its pid in a 0700 folder of the user
 * ($XDG_RUNTIME_DIR/tolva-messages, else /tmp/tolva-messages-<uid>); the
 * receiver accepts only senders of its own user id. */
#pragma once

#include <stdint.h>
#include <string>
#include <vector>

namespace plat {

using window_id = uint64_t;

struct window_info {
	window_id id = 0;
	std::string class_name; /* class part of WM_CLASS */
	std::string title;      /* _NET_WM_NAME, else WM_NAME */
	uint32_t pid = 0;       /* _NET_WM_PID, else the process of the X client
				   that made the window; 0 when unknown */
	bool visible = false;   /* mapped and viewable */
	std::vector<std::string> types; /* _NET_WM_WINDOW_TYPE, atom names */
	std::string role;               /* WM_WINDOW_ROLE */
};

/* `display` names an X display; empty means the calling thread's desktop
 * (desk_set_thread), else $DISPLAY. */

/* Top-level windows, bottom of the stack first. Empty when the display
 * cannot be opened. */
std::vector<window_info> win_list(const std::string &display = std::string());
/* The direct children of a window. */
std::vector<window_info> win_children(window_id window, const std::string &display = std::string());
/* The first top-level window with exactly this class and title (the task bar
 * is class "Shell_TrayWnd" with an empty title); 0 when there is none. */
window_id win_find(const std::string &class_name, const std::string &title,
		   const std::string &display = std::string());
/* One window; false when it is not a window (any more). */
bool win_get(window_id window, window_info *out, const std::string &display = std::string());
bool win_show(window_id window, const std::string &display = std::string());
bool win_hide(window_id window, const std::string &display = std::string());
/* Raises the window and gives it the input focus. */
bool win_raise(window_id window, const std::string &display = std::string());

/* The window that has the input focus, or 0. */
window_id win_foreground(const std::string &display = std::string());
/* The window's parent below the root, or 0. */
window_id win_parent(window_id window, const std::string &display = std::string());
/* The window is iconified (minimised). */
bool win_is_minimized(window_id window, const std::string &display = std::string());
/* Raises the window and gives it the input focus. */
bool win_set_foreground(window_id window, const std::string &display = std::string());
/* Shows a minimised window again. */
bool win_restore(window_id window, const std::string &display = std::string());

struct win_message {
	window_id window = 0;
	uint32_t msg = 0;
	uint64_t wparam = 0;
	int64_t lparam = 0;
	uint32_t sender_pid = 0;
};

/* Posts a message for the window to the process that owns it; false when the
 * owner is unknown, does not listen or has its queue full. Never waits: not
 * for room in the queue, nor for the message to be handled. */
bool win_post_message(const window_info &window, uint32_t msg, uint64_t wparam, int64_t lparam);
/* Posts as win_post_message, then waits until the receiver has taken the
 * message off its channel (win_msg_receive returned it) or has stopped
 * listening; every step, the wait for room in a full queue included, ends
 * within timeout_ms of the call. 1: taken, or the receiver no longer
 * listens; 0: still waiting at the time-out; -1: not delivered (also when
 * the queue stayed full until the time-out). */
int win_post_message_wait(const window_info &window, uint32_t msg, uint64_t wparam, int64_t lparam,
			  int timeout_ms);

/* The receiving end of this process: a listening descriptor, or -1. */
int win_msg_listen();
/* Waits up to timeout_ms for one message from a sender of this user; false
 * on time-out. Messages of other users are dropped. The sender's connection
 * is closed before the message is returned: a sender in
 * win_post_message_wait goes on once the caller holds the message. */
bool win_msg_receive(int listen_fd, win_message *out, int timeout_ms);
/* Stops listening and removes the socket. */
void win_msg_close(int listen_fd);

} // namespace plat
