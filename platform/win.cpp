#include "win.h"

#include "desk.h"

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace plat {

namespace {

/* One connection for the length of a call. */
struct x_conn {
	xcb_connection_t *c = nullptr;
	xcb_window_t root = 0;

	explicit x_conn(const std::string &display)
	{
		int screen_no = 0;
		/* No display given: the calling thread's desktop, else $DISPLAY;
		 * none for a thread whose desktop is gone or that acts nowhere. */
		std::string name = display;
		if (name.empty() && !desk_thread_target(&name))
			return;
		c = xcb_connect(name.empty() ? nullptr : name.c_str(), &screen_no);
		if (xcb_connection_has_error(c)) {
			xcb_disconnect(c);
			c = nullptr;
			return;
		}
		xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
		for (int i = 0; i < screen_no && it.rem; i++)
			xcb_screen_next(&it);
		root = it.data->root;
	}
	~x_conn()
	{
		if (c)
			xcb_disconnect(c);
	}
	x_conn(const x_conn &) = delete;
	x_conn &operator=(const x_conn &) = delete;

	xcb_atom_t atom(const char *name)
	{
		xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(
			c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), nullptr);
		xcb_atom_t a = r ? r->atom : (xcb_atom_t)XCB_ATOM_NONE;
		free(r);
		return a;
	}

	/* The property's bytes; false when the window has none. */
	bool property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, std::string *out)
	{
		xcb_get_property_reply_t *r = xcb_get_property_reply(
			c, xcb_get_property(c, 0, w, prop, type, 0, 4096), nullptr);
		if (!r)
			return false;
		bool ok = r->type != XCB_ATOM_NONE && (type == XCB_ATOM_ANY || r->type == type);
		if (ok)
			out->assign((const char *)xcb_get_property_value(r),
				    (size_t)xcb_get_property_value_length(r));
		free(r);
		return ok;
	}

	bool describe(xcb_window_t w, window_info *out)
	{
		xcb_get_window_attributes_reply_t *attr = xcb_get_window_attributes_reply(
			c, xcb_get_window_attributes(c, w), nullptr);
		if (!attr)
			return false;
		window_info info;
		info.id = w;
		info.visible = attr->map_state == XCB_MAP_STATE_VIEWABLE;
		free(attr);

		std::string cls;
		if (property(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, &cls)) {
			/* "instance\0class\0" */
			size_t nul = cls.find('\0');
			if (nul != std::string::npos)
				info.class_name = std::string(cls.c_str() + nul + 1);
		}
		std::string title;
		if (property(w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), &title) ||
		    property(w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, &title))
			info.title = title;
		std::string pid;
		if (property(w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, &pid) && pid.size() >= 4) {
			uint32_t v;
			memcpy(&v, pid.data(), 4);
			info.pid = v;
		} else {
			info.pid = client_pid(w);
		}
		describe_kind(w, &info);
		*out = std::move(info);
		return true;
	}

	/* The window's types (EWMH) and role (ICCCM). */
	void describe_kind(xcb_window_t w, window_info *info)
	{
		std::string types;
		if (property(w, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, &types)) {
			std::vector<xcb_get_atom_name_cookie_t> cookies;
			for (size_t at = 0; at + 4 <= types.size() && cookies.size() < 16; at += 4) {
				xcb_atom_t a;
				memcpy(&a, types.data() + at, 4);
				cookies.push_back(xcb_get_atom_name(c, a));
			}
			for (xcb_get_atom_name_cookie_t cookie : cookies) {
				xcb_get_atom_name_reply_t *r = xcb_get_atom_name_reply(c, cookie, nullptr);
				if (r)
					info->types.emplace_back(xcb_get_atom_name_name(r),
								 (size_t)xcb_get_atom_name_name_length(r));
				free(r);
			}
		}
		std::string role;
		if (property(w, atom("WM_WINDOW_ROLE"), XCB_ATOM_STRING, &role))
			info->role = role.substr(0, role.find('\0'));
	}

	/* The process id of the X client that made the window, as the X
	 * server knows it (X-Resource extension): for windows that do not
	 * carry _NET_WM_PID. 0 when the server cannot tell (no extension, a
	 * client connected over the network). */
	uint32_t client_pid(xcb_window_t w)
	{
		const xcb_query_extension_reply_t *ext = xcb_get_extension_data(c, &xcb_res_id);
		if (!ext || !ext->present)
			return 0;
		xcb_res_client_id_spec_t spec = {w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
		xcb_res_query_client_ids_reply_t *r = xcb_res_query_client_ids_reply(
			c, xcb_res_query_client_ids(c, 1, &spec), nullptr);
		if (!r)
			return 0;
		uint32_t pid = 0;
		for (xcb_res_client_id_value_iterator_t it =
			     xcb_res_query_client_ids_ids_iterator(r);
		     it.rem; xcb_res_client_id_value_next(&it)) {
			if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
			    xcb_res_client_id_value_value_length(it.data) >= 1) {
				pid = xcb_res_client_id_value_value(it.data)[0];
				break;
			}
		}
		free(r);
		return pid;
	}

	std::vector<xcb_window_t> children(xcb_window_t w)
	{
		std::vector<xcb_window_t> list;
		xcb_query_tree_reply_t *r = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
		if (!r)
			return list;
		xcb_window_t *kids = xcb_query_tree_children(r);
		list.assign(kids, kids + xcb_query_tree_children_length(r));
		free(r);
		return list;
	}

	bool checked(xcb_void_cookie_t cookie)
	{
		xcb_generic_error_t *err = xcb_request_check(c, cookie);
		free(err);
		return err == nullptr;
	}
};

std::string channel_dir()
{
	const char *runtime = getenv("XDG_RUNTIME_DIR");
	if (runtime && *runtime)
		return std::string(runtime) + "/tolva-messages";
	return "/tmp/tolva-messages-" + std::to_string(getuid());
}

/* The channel folder exists, is ours, is no link and is closed to others. */
bool channel_dir_ready(const std::string &dir, bool create)
{
	if (create && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
		return false;
	struct stat st;
	if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
	    (st.st_mode & 077) != 0)
		return false;
	return true;
}

bool socket_address(uint32_t pid, struct sockaddr_un *addr)
{
	std::string path = channel_dir() + "/" + std::to_string(pid);
	memset(addr, 0, sizeof *addr);
	addr->sun_family = AF_UNIX;
	if (path.size() >= sizeof addr->sun_path)
		return false;
	memcpy(addr->sun_path, path.c_str(), path.size());
	return true;
}

struct wire_message {
	uint32_t magic;
	uint32_t msg;
	uint64_t window;
	uint64_t wparam;
	int64_t lparam;
};
const uint32_t wire_magic = 0x546c4d31; /* "TlM1" */

} // namespace

std::vector<window_info> win_list(const std::string &display)
{
	std::vector<window_info> list;
	x_conn x(display);
	if (!x.c)
		return list;
	xcb_atom_t wm_state = x.atom("WM_STATE");
	for (xcb_window_t w : x.children(x.root)) {
		window_info info;
		if (!x.describe(w, &info))
			continue;
		/* Under a window manager the client sits in a frame window. */
		std::string state;
		if (info.class_name.empty() && !x.property(w, wm_state, wm_state, &state)) {
			for (xcb_window_t kid : x.children(w)) {
				window_info inner;
				if (x.property(kid, wm_state, wm_state, &state) && x.describe(kid, &inner)) {
					inner.visible = inner.visible && info.visible;
					info = inner;
					break;
				}
			}
		}
		list.push_back(std::move(info));
	}
	return list;
}

std::vector<window_info> win_children(window_id window, const std::string &display)
{
	std::vector<window_info> list;
	x_conn x(display);
	if (!x.c)
		return list;
	for (xcb_window_t w : x.children((xcb_window_t)window)) {
		window_info info;
		if (x.describe(w, &info))
			list.push_back(std::move(info));
	}
	return list;
}

window_id win_find(const std::string &class_name, const std::string &title,
		   const std::string &display)
{
	for (const window_info &w : win_list(display))
		if (w.class_name == class_name && w.title == title)
			return w.id;
	return 0;
}

bool win_get(window_id window, window_info *out, const std::string &display)
{
	x_conn x(display);
	return x.c && x.describe((xcb_window_t)window, out);
}

bool win_show(window_id window, const std::string &display)
{
	x_conn x(display);
	return x.c && x.checked(xcb_map_window_checked(x.c, (xcb_window_t)window));
}

bool win_hide(window_id window, const std::string &display)
{
	x_conn x(display);
	return x.c && x.checked(xcb_unmap_window_checked(x.c, (xcb_window_t)window));
}

bool win_raise(window_id window, const std::string &display)
{
	x_conn x(display);
	if (!x.c)
		return false;
	const uint32_t above = XCB_STACK_MODE_ABOVE;
	if (!x.checked(xcb_configure_window_checked(x.c, (xcb_window_t)window,
						    XCB_CONFIG_WINDOW_STACK_MODE, &above)))
		return false;
	return x.checked(xcb_set_input_focus_checked(x.c, XCB_INPUT_FOCUS_POINTER_ROOT,
						     (xcb_window_t)window, XCB_CURRENT_TIME));
}

window_id win_foreground(const std::string &display)
{
	x_conn x(display);
	if (!x.c)
		return 0;
	xcb_get_input_focus_reply_t *r =
		xcb_get_input_focus_reply(x.c, xcb_get_input_focus(x.c), nullptr);
	window_id w = 0;
	if (r && r->focus != XCB_NONE && r->focus != XCB_INPUT_FOCUS_POINTER_ROOT &&
	    r->focus != x.root)
		w = r->focus;
	free(r);
	return w;
}

window_id win_parent(window_id window, const std::string &display)
{
	x_conn x(display);
	if (!x.c)
		return 0;
	xcb_query_tree_reply_t *r =
		xcb_query_tree_reply(x.c, xcb_query_tree(x.c, (xcb_window_t)window), nullptr);
	window_id parent = r && r->parent != r->root ? r->parent : 0;
	free(r);
	return parent;
}

bool win_is_minimized(window_id window, const std::string &display)
{
	x_conn x(display);
	if (!x.c)
		return false;
	/* ICCCM WM_STATE: 3 is iconic. */
	std::string state;
	xcb_atom_t wm_state = x.atom("WM_STATE");
	if (x.property((xcb_window_t)window, wm_state, wm_state, &state) && state.size() >= 4) {
		uint32_t v;
		memcpy(&v, state.data(), 4);
		return v == 3;
	}
	return false;
}

bool win_set_foreground(window_id window, const std::string &display)
{
	return win_raise(window, display);
}

bool win_restore(window_id window, const std::string &display)
{
	return win_show(window, display);
}

/* Milliseconds from `start` to now. */
static long elapsed_ms(const struct timespec &start)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

/* Bounds the socket's connect and sends to `ms` (at least 1: 0 would mean
 * no bound). A local connect has no state in progress to poll for: it
 * waits in the kernel for room in the receiver's queue, for as long as the
 * send time-out allows, and fails with EAGAIN after it. */
static bool bound_sends(int fd, long ms)
{
	if (ms < 1)
		ms = 1;
	struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
	return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

/* The connection that carried the message, still open; -1 when it was not
 * delivered. With timeout_ms 0 nothing waits: a receiver whose queue is
 * full does not get the message; else the connect and the send together
 * give up once timeout_ms have passed since `start`. */
static int send_message(const window_info &window, uint32_t msg, uint64_t wparam, int64_t lparam,
			const struct timespec &start, int timeout_ms)
{
	struct sockaddr_un addr;
	if (window.pid == 0 || !channel_dir_ready(channel_dir(), false) ||
	    !socket_address(window.pid, &addr))
		return -1;
	int flags = SOCK_SEQPACKET | SOCK_CLOEXEC | (timeout_ms > 0 ? 0 : SOCK_NONBLOCK);
	int fd = socket(AF_UNIX, flags, 0);
	if (fd < 0)
		return -1;
	wire_message m = {wire_magic, msg, window.id, wparam, lparam};
	bool connected = false, sent = false;
	for (;;) {
		long left = timeout_ms - elapsed_ms(start);
		if (timeout_ms > 0 && (left <= 0 || !bound_sends(fd, left)))
			break;
		if (!connected) {
			int r = connect(fd, (struct sockaddr *)&addr, sizeof addr);
			/* Interrupted, it may have connected meanwhile. */
			connected = r == 0 || errno == EISCONN;
			if (!connected && errno != EINTR)
				break;
			continue;
		}
		ssize_t n = send(fd, &m, sizeof m, MSG_NOSIGNAL);
		sent = n == (ssize_t)sizeof m;
		if (sent || n >= 0 || errno != EINTR)
			break;
	}
	if (!sent) {
		close(fd);
		return -1;
	}
	return fd;
}

bool win_post_message(const window_info &window, uint32_t msg, uint64_t wparam, int64_t lparam)
{
	struct timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	int fd = send_message(window, msg, wparam, lparam, start, 0);
	if (fd < 0)
		return false;
	close(fd);
	return true;
}

int win_post_message_wait(const window_info &window, uint32_t msg, uint64_t wparam, int64_t lparam,
			  int timeout_ms)
{
	struct timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	int fd = send_message(window, msg, wparam, lparam, start, timeout_ms > 0 ? timeout_ms : 1);
	if (fd < 0)
		return -1;
	/* The receiver never writes: the connection turns readable (end of
	 * file) or hung up once the receiver closed its end after reading the
	 * message, or when its channel closed with the message still queued. */
	int taken = 0;
	for (;;) {
		long elapsed = elapsed_ms(start);
		if (elapsed >= timeout_ms)
			break;
		struct pollfd p = {fd, POLLIN, 0};
		int n = poll(&p, 1, (int)(timeout_ms - elapsed));
		if (n > 0) {
			taken = 1;
			break;
		}
		if (n < 0 && errno != EINTR)
			break;
	}
	close(fd);
	return taken;
}

int win_msg_listen()
{
	struct sockaddr_un addr;
	if (!channel_dir_ready(channel_dir(), true) || !socket_address((uint32_t)getpid(), &addr))
		return -1;
	int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	unlink(addr.sun_path); /* left by an earlier process with this pid */
	if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(fd, 16) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

bool win_msg_receive(int listen_fd, win_message *out, int timeout_ms)
{
	struct timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	for (;;) {
		struct timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
		if (elapsed > timeout_ms)
			return false;
		struct pollfd p = {listen_fd, POLLIN, 0};
		if (poll(&p, 1, (int)(timeout_ms - elapsed)) <= 0)
			continue;
		int conn = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
		if (conn < 0)
			continue;
		struct ucred cred;
		socklen_t len = sizeof cred;
		wire_message m;
		bool ok = getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
			  cred.uid == getuid();
		if (ok) {
			struct pollfd q = {conn, POLLIN, 0};
			ok = poll(&q, 1, 1000) > 0 && recv(conn, &m, sizeof m, 0) == (ssize_t)sizeof m &&
			     m.magic == wire_magic;
		}
		close(conn);
		if (!ok)
			continue;
		out->window = m.window;
		out->msg = m.msg;
		out->wparam = m.wparam;
		out->lparam = m.lparam;
		out->sender_pid = (uint32_t)cred.pid;
		return true;
	}
}

void win_msg_close(int listen_fd)
{
	if (listen_fd < 0)
		return;
	close(listen_fd);
	struct sockaddr_un addr;
	if (socket_address((uint32_t)getpid(), &addr))
		unlink(addr.sun_path);
}

} // namespace plat
