#include "desk.h"

#include "proc.h"
#include "xauth.h"

#include <xcb/xcb.h>

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <system_error>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace plat {

namespace {

/* The X server of a desktop this process created. */
struct owned_server {
	pid_t pid = -1;			  /* -1 once it ended and was collected */
	xcb_connection_t *hold = nullptr; /* keeps the server from ending */
	std::string auth_file;		  /* its X authority cookie */
};

std::mutex desk_mutex;
std::map<std::string, std::string> desktops;
std::map<std::string, owned_server> owned;
std::string input_desktop = PLAT_DEFAULT_DESKTOP;
std::atomic<uint32_t> input_failure{0};
thread_local std::string thread_desktop;

/* The selection, and its owner window's property, naming the input
 * desktop's display on the default display. */
const char input_atom_name[] = "_TOLVA_INPUT_DESKTOP";
/* The owner window's property in which the capture tells the due time of
 * the first frame that shows that desktop (decimal text). */
const char shown_atom_name[] = "_TOLVA_INPUT_SHOWN";
/* How long a new X server may take to tell its display number. */
const int server_start_ms = 10000;

bool fail(uint32_t *error, uint32_t value)
{
	if (error)
		*error = value;
	return false;
}

xcb_atom_t intern(xcb_connection_t *c, const char *name)
{
	xcb_intern_atom_reply_t *r =
		xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), nullptr);
	xcb_atom_t a = r ? r->atom : (xcb_atom_t)XCB_ATOM_NONE;
	free(r);
	return a;
}

/* A connection to the display and its screen's root; NULL on failure. */
xcb_connection_t *connect_display(const std::string &display, xcb_screen_t **screen)
{
	int screen_no = 0;
	xcb_connection_t *c = xcb_connect(display.c_str(), &screen_no);
	if (xcb_connection_has_error(c)) {
		xcb_disconnect(c);
		return nullptr;
	}
	xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
	for (int i = 0; i < screen_no && it.rem; i++)
		xcb_screen_next(&it);
	if (!it.rem) {
		xcb_disconnect(c);
		return nullptr;
	}
	*screen = it.data;
	return c;
}

/* The publishing side: a connection to the default display and the window
 * that owns the selection while another desktop is the input desktop. The
 * switching thread holds publish_mutex across its round trips. */
std::mutex publish_mutex;
xcb_connection_t *publish_conn; /* written under publish_mutex and seen_mutex */
xcb_window_t publish_window;	/* likewise; read under either */
xcb_atom_t publish_shown_atom;	/* publish_mutex */

/* What the switching process knows of its publication without waiting on X
 * (the media path asks it for every frame): what the server sent already on
 * publish_conn, read without waiting, and the capture's word, read by the
 * watcher. seen_mutex is held only for that: never while waiting on X. */
std::mutex seen_mutex;
uint64_t seen_number; /* publish_mutex and seen_mutex: one per publication */
uint64_t seen_shown;  /* what the capture told for seen_number */
bool seen_lost;	      /* publish_window lost the selection */

/* The watcher: a thread with a connection of its own that reads the
 * capture's word as soon as the X server notifies the change of the
 * publication window's property, so that no other thread waits on X for it.
 * Started with the first publication, stopped when this code goes. */
struct watcher {
	std::thread thread;
	xcb_connection_t *conn = nullptr; /* the thread's alone until it is joined */
	int wake = -1;			  /* an eventfd: the publication changed */
	std::atomic<bool> stop{false}, done{false};
};
watcher watch; /* started and stopped under publish_mutex */

/* The due time in the window's shown property; 0 without one. */
uint64_t read_shown(xcb_connection_t *c, xcb_window_t w, xcb_atom_t atom)
{
	xcb_get_property_reply_t *p =
		xcb_get_property_reply(c, xcb_get_property(c, 0, w, atom, XCB_ATOM_STRING, 0, 8), nullptr);
	uint64_t due = 0;
	if (p && p->type == XCB_ATOM_STRING) {
		std::string text((const char *)xcb_get_property_value(p),
				 (size_t)xcb_get_property_value_length(p));
		char *end = nullptr;
		unsigned long long v = strtoull(text.c_str(), &end, 10);
		if (!text.empty() && end && *end == '\0')
			due = v;
	}
	free(p);
	return due;
}

/* Keeps what was read for the publication `number`, unless another was
 * made meanwhile or a word was kept already. */
void keep_shown(uint64_t number, uint64_t due)
{
	std::lock_guard<std::mutex> lock(seen_mutex);
	if (due && number == seen_number && !seen_shown)
		seen_shown = due;
}

/* The watcher's thread: selects the property changes of each new
 * publication's window, reads the property once selected and again at each
 * change, until the word is there. The only X waits of this module's
 * publication that are not the switch's own. */
void watch_run(xcb_connection_t *c, int wake, xcb_atom_t shown_atom)
{
	int fd = xcb_get_file_descriptor(c);
	uint64_t number = 0;
	xcb_window_t window = 0;
	while (!watch.stop.load() && !xcb_connection_has_error(c)) {
		bool look = false;
		{
			std::lock_guard<std::mutex> lock(seen_mutex);
			if (seen_number != number) {
				number = seen_number;
				window = publish_window;
				look = window != 0;
			}
			if (seen_shown)
				window = 0; /* told: nothing more to read */
		}
		if (look) {
			const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
			xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &mask);
		}
		while (xcb_generic_event_t *e = xcb_poll_for_event(c)) {
			if ((e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
				auto *n = (xcb_property_notify_event_t *)e;
				look = look || (window && n->window == window && n->atom == shown_atom);
			}
			free(e);
		}
		if (look) {
			/* After the selection: a word told before it is read
			 * here, any later one is notified. Events that came
			 * with the reply wait in the queue: taken first. */
			keep_shown(number, read_shown(c, window, shown_atom));
			continue;
		}
		xcb_flush(c);
		struct pollfd p[2] = {{wake, POLLIN, 0}, {fd, POLLIN, 0}};
		if (poll(p, 2, -1) < 0 && errno != EINTR)
			break;
		uint64_t count;
		if (p[0].revents & POLLIN)
			(void)!read(wake, &count, sizeof count);
	}
	watch.done.store(true);
}

/* Stops the watcher and lets go of what it had (publish_mutex held). Its
 * only waits are on its own connection and its eventfd: shutting the
 * connection's socket ends a round trip the server keeps waiting. */
void watch_stop()
{
	if (watch.thread.joinable()) {
		watch.stop.store(true);
		uint64_t one = 1;
		(void)!write(watch.wake, &one, sizeof one);
		shutdown(xcb_get_file_descriptor(watch.conn), SHUT_RDWR);
		watch.thread.join();
	}
	if (watch.conn)
		xcb_disconnect(watch.conn);
	watch.conn = nullptr;
	if (watch.wake >= 0)
		close(watch.wake);
	watch.wake = -1;
	watch.stop.store(false);
	watch.done.store(false);
}

/* Tells the watcher that the publication changed; starts one, with a
 * connection to the default display, when none runs (publish_mutex held).
 * Without one the view of the publication stays closed. */
void watch_publication(const std::string &def)
{
	if (watch.done.load())
		watch_stop();
	if (!watch.thread.joinable() && publish_shown_atom != XCB_ATOM_NONE) {
		xcb_screen_t *screen;
		watch.conn = connect_display(def, &screen);
		watch.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
		if (!watch.conn || watch.wake < 0) {
			watch_stop();
			return;
		}
		try {
			watch.thread = std::thread(watch_run, watch.conn, watch.wake, publish_shown_atom);
		} catch (const std::system_error &) {
			watch_stop();
		}
		return;
	}
	uint64_t one = 1;
	if (watch.wake >= 0)
		(void)!write(watch.wake, &one, sizeof one);
}

/* Tells every process on the default display that `shown` is the input
 * desktop's display; empty: the default desktop is. False when that could
 * not be told. */
bool publish_input(const std::string &def, const std::string &shown)
{
	std::lock_guard<std::mutex> lock(publish_mutex);
	xcb_connection_t *broken = nullptr;
	xcb_window_t old = 0;
	{
		std::lock_guard<std::mutex> seen(seen_mutex);
		if (publish_conn && xcb_connection_has_error(publish_conn)) {
			broken = publish_conn;
			publish_conn = nullptr;
		} else {
			old = publish_window;
		}
		publish_window = 0;
		/* Whatever was told was about the last publication. */
		seen_number++;
		seen_shown = 0;
		seen_lost = false;
	}
	if (broken) {
		xcb_disconnect(broken);
		publish_shown_atom = 0;
	}
	if (shown.empty() && !publish_conn)
		return true;
	xcb_screen_t *screen = nullptr;
	if (!publish_conn) {
		xcb_connection_t *fresh = connect_display(def, &screen);
		if (!fresh)
			return false;
		std::lock_guard<std::mutex> seen(seen_mutex);
		publish_conn = fresh;
	} else {
		screen = xcb_setup_roots_iterator(xcb_get_setup(publish_conn)).data;
	}
	xcb_connection_t *c = publish_conn;
	if (!publish_shown_atom)
		publish_shown_atom = intern(c, shown_atom_name);
	if (!shown.empty()) {
		/* A new window each time, so readers know a change by its id. */
		xcb_atom_t atom = intern(c, input_atom_name);
		xcb_window_t w = xcb_generate_id(c);
		const uint32_t override_redirect = 1;
		xcb_create_window(c, 0, w, screen->root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
				  XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, &override_redirect);
		xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom, XCB_ATOM_STRING, 8,
				    (uint32_t)shown.size(), shown.data());
		xcb_set_selection_owner(c, w, atom, XCB_CURRENT_TIME);
		std::lock_guard<std::mutex> seen(seen_mutex);
		publish_window = w;
	}
	/* The selection goes with its owner window. */
	if (old)
		xcb_destroy_window(c, old);
	/* A round trip: every process sees the change once this returns. While
	 * this thread waits for it the media path reads nothing new from this
	 * connection; the guests' view is closed across a switch. */
	xcb_get_input_focus_reply_t *r = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
	free(r);
	if (!shown.empty())
		watch_publication(def);
	return r != nullptr && !xcb_connection_has_error(c);
}

/* The reading side, kept between calls: one round trip a call while the
 * owner stays the same. */
std::mutex read_mutex;
xcb_connection_t *read_conn;
std::string read_default;
xcb_atom_t read_atom;
xcb_window_t read_owner;
std::string read_display;
xcb_atom_t read_shown_atom;

/* The reading connection to the default display `def`, made anew when it
 * broke; NULL when it cannot be had (read_mutex held). */
xcb_connection_t *read_connection(const std::string &def)
{
	if (read_conn && (xcb_connection_has_error(read_conn) || read_default != def)) {
		xcb_disconnect(read_conn);
		read_conn = nullptr;
	}
	if (!read_conn) {
		xcb_screen_t *screen;
		read_conn = connect_display(def, &screen);
		if (!read_conn)
			return nullptr;
		read_default = def;
		read_atom = intern(read_conn, input_atom_name);
		read_shown_atom = 0;
		read_owner = 0;
	}
	return read_conn;
}

/* The input desktop's display; *owner the publication's window, 0 for the
 * default desktop. */
std::string read_input(const std::string &def, xcb_window_t *owner_out)
{
	*owner_out = 0;
	std::lock_guard<std::mutex> lock(read_mutex);
	if (!read_connection(def))
		return def;
	xcb_get_selection_owner_reply_t *r = xcb_get_selection_owner_reply(
		read_conn, xcb_get_selection_owner(read_conn, read_atom), nullptr);
	xcb_window_t owner = r ? r->owner : (xcb_window_t)XCB_NONE;
	free(r);
	if (owner == XCB_NONE)
		return def;
	if (owner != read_owner) {
		read_owner = 0;
		xcb_get_property_reply_t *p = xcb_get_property_reply(
			read_conn, xcb_get_property(read_conn, 0, owner, read_atom, XCB_ATOM_STRING, 0, 64),
			nullptr);
		std::string value;
		if (p && p->type == XCB_ATOM_STRING)
			value.assign((const char *)xcb_get_property_value(p),
				     (size_t)xcb_get_property_value_length(p));
		free(p);
		if (value.empty())
			return def;
		read_owner = owner;
		read_display = value;
	}
	*owner_out = owner;
	return read_display;
}

bool screen_size(const std::string &display, uint16_t *width, uint16_t *height)
{
	xcb_screen_t *screen;
	xcb_connection_t *c = connect_display(display, &screen);
	if (!c)
		return false;
	*width = screen->width_in_pixels;
	*height = screen->height_in_pixels;
	xcb_disconnect(c);
	return true;
}

/* Waits for the line the server writes once it accepts connections. */
std::string read_display_number(int fd)
{
	std::string line;
	struct timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	for (;;) {
		struct timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
		struct pollfd p = {fd, POLLIN, 0};
		if (spent >= server_start_ms || poll(&p, 1, (int)(server_start_ms - spent)) <= 0)
			return "";
		char buf[16];
		ssize_t n = read(fd, buf, sizeof buf);
		if (n <= 0)
			return "";
		line.append(buf, (size_t)n);
		size_t nl = line.find('\n');
		if (nl != std::string::npos) {
			line.resize(nl);
			if (line.empty() || line.size() > 6 ||
			    line.find_first_not_of("0123456789") != std::string::npos)
				return "";
			return ":" + line;
		}
	}
}

/* The display number of a display name (":N", "host:N.S"), or -1. */
int display_number(const std::string &display)
{
	size_t colon = display.rfind(':');
	if (colon == std::string::npos || colon + 1 >= display.size())
		return -1;
	return atoi(display.c_str() + colon + 1);
}

/* A number no X server visible here holds: neither a socket file in
 * /tmp/.X11-unix nor a lock names it. Servers of another network namespace
 * (the default display's, for one) have abstract sockets this one cannot
 * see, so Xvfb's own choice (-displayfd alone) could take their number and
 * replace their socket file. */
bool number_free(int n)
{
	std::string num = std::to_string(n);
	return access(("/tmp/.X11-unix/X" + num).c_str(), F_OK) != 0 && errno == ENOENT &&
	       access(("/tmp/.X" + num + "-lock").c_str(), F_OK) != 0 && errno == ENOENT;
}

/* Starts Xvfb on display `number` (it takes the number's lock, and ends
 * when another server holds it) reporting readiness with -displayfd on a
 * pipe, accepting only clients with the cookie of `auth_file`; its pid, or
 * -1 (errno_out set). */
pid_t start_server(int number, uint16_t width, uint16_t height, const std::string &auth_file,
		   int *read_fd, int *errno_out)
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0) {
		*errno_out = errno;
		return -1;
	}
	/* The writing end goes to the server as descriptor 3. */
	int high = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
	close(fds[1]);
	if (high < 0) {
		*errno_out = errno;
		close(fds[0]);
		return -1;
	}
	std::string size = std::to_string(width) + "x" + std::to_string(height) + "x24";
	std::string name = ":" + std::to_string(number);
	const char *argv[] = {"Xvfb",	   name.c_str(), "-displayfd",	    "3",	 "-screen",
			      "0",	   size.c_str(), "-auth",	    auth_file.c_str(), "-nolisten",
			      "tcp",	   "-terminate", nullptr};
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_adddup2(&actions, high, 3);
	posix_spawn_file_actions_addclosefrom_np(&actions, 4);
	posix_spawnattr_t attr;
	proc_spawnattr_init(&attr);
	/* A session of its own: a terminal's Ctrl+C, sent to the host's process
	 * group, must not end the server before the host lets go of it. */
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
	pid_t pid = -1;
	int rc = posix_spawnp(&pid, argv[0], &actions, &attr, const_cast<char **>(argv), environ);
	posix_spawn_file_actions_destroy(&actions);
	posix_spawnattr_destroy(&attr);
	close(high);
	if (rc != 0) {
		*errno_out = rc;
		close(fds[0]);
		return -1;
	}
	*read_fd = fds[0];
	return pid;
}

/* Ends the server, collects it and removes its cookie. */
void stop_server(owned_server &srv)
{
	if (srv.hold)
		xcb_disconnect(srv.hold);
	srv.hold = nullptr;
	if (srv.pid > 0) {
		kill(srv.pid, SIGTERM);
		bool ended = false;
		for (int waited = 0; waited < 2000 && !ended; waited += 10) {
			ended = waitpid(srv.pid, nullptr, WNOHANG) != 0;
			struct timespec ten_ms = {0, 10 * 1000 * 1000};
			if (!ended)
				nanosleep(&ten_ms, nullptr);
		}
		if (!ended) {
			kill(srv.pid, SIGKILL);
			waitpid(srv.pid, nullptr, 0);
		}
	}
	srv.pid = -1;
	if (!srv.auth_file.empty())
		xauth_server_gone(srv.auth_file);
	srv.auth_file.clear();
}

/* The server still runs and holds our connection (desk_mutex held). */
bool server_alive(owned_server &srv)
{
	if (srv.pid > 0 && waitpid(srv.pid, nullptr, WNOHANG) == srv.pid)
		srv.pid = -1; /* collected: never signalled again */
	if (srv.pid <= 0 || !srv.hold)
		return false;
	/* Reads what the server sent; a closed connection shows as an error. */
	while (xcb_generic_event_t *e = xcb_poll_for_event(srv.hold))
		free(e);
	return !xcb_connection_has_error(srv.hold);
}

/* The servers this process created end, and the watcher stops, when it
 * unloads this code or exits without closing them. */
struct owned_servers_guard {
	~owned_servers_guard()
	{
		desk_close_all();
		std::lock_guard<std::mutex> lock(publish_mutex);
		watch_stop();
	}
} guard;

} // namespace

void desk_define(const std::string &name, const std::string &display)
{
	if (name == PLAT_NO_DESKTOP)
		return;
	std::lock_guard<std::mutex> lock(desk_mutex);
	if (display.empty())
		desktops.erase(name);
	else
		desktops[name] = display;
}

bool desk_display(const std::string &name, std::string *display)
{
	std::lock_guard<std::mutex> lock(desk_mutex);
	auto it = desktops.find(name);
	if (it == desktops.end() && name == PLAT_DEFAULT_DESKTOP) {
		const char *env = getenv("DISPLAY");
		if (!env || !*env)
			return false;
		it = desktops.emplace(name, env).first;
	}
	if (it == desktops.end())
		return false;
	*display = it->second;
	return true;
}

uint32_t desk_spawn(const std::string &name, const std::vector<std::string> &argv,
		    const std::string &work_dir, int *errno_out)
{
	std::string display;
	if (!desk_display(name, &display)) {
		if (errno_out)
			*errno_out = ENOENT;
		return 0;
	}
	return proc_spawn(argv, work_dir, display, errno_out);
}

bool desk_open(const std::string &name, uint32_t *error)
{
	std::string display;
	if (!desk_display(name, &display))
		return fail(error, DESK_ERROR_NOT_FOUND);
	xcb_connection_t *c = xcb_connect(display.c_str(), nullptr);
	bool ok = !xcb_connection_has_error(c);
	xcb_disconnect(c);
	return ok || fail(error, DESK_ERROR_ACCESS_DENIED);
}

bool desk_create(const std::string &name, uint32_t *error)
{
	if (name == PLAT_NO_DESKTOP)
		return fail(error, DESK_ERROR_NOT_FOUND);
	if (desk_open(name))
		return true;
	std::string def;
	uint16_t width = 0, height = 0;
	if (name == PLAT_DEFAULT_DESKTOP || !desk_display(PLAT_DEFAULT_DESKTOP, &def) ||
	    !screen_size(def, &width, &height))
		return fail(error, DESK_ERROR_NOT_FOUND);
	/* A server of ours that no longer answers makes room for the new one. */
	desk_close(name);
	owned_server srv;
	std::string display;
	/* Never the default display's number, whatever this namespace shows. */
	int own = display_number(def);
	for (int n = 1; n < 1000 && display.empty(); n++) {
		if (n == own || !number_free(n))
			continue;
		int read_fd = -1, err = 0;
		if (!xauth_server_file(&srv.auth_file))
			return fail(error, DESK_ERROR_ACCESS_DENIED);
		srv.pid = start_server(n, width, height, srv.auth_file, &read_fd, &err);
		if (srv.pid < 0) {
			stop_server(srv);
			return fail(error, err == ENOENT ? DESK_ERROR_NOT_FOUND : DESK_ERROR_ACCESS_DENIED);
		}
		display = read_display_number(read_fd);
		close(read_fd);
		/* Taken meanwhile (the server ends): the next number. */
		if (display != ":" + std::to_string(n)) {
			display.clear();
			stop_server(srv);
		}
	}
	if (display.empty())
		return fail(error, DESK_ERROR_ACCESS_DENIED);
	/* This process's connections take the cookie from here on. */
	xcb_screen_t *screen;
	if (!display.empty() && xauth_server_ready(srv.auth_file, display))
		srv.hold = connect_display(display, &screen);
	if (!srv.hold) {
		stop_server(srv);
		return fail(error, DESK_ERROR_ACCESS_DENIED);
	}
	std::lock_guard<std::mutex> lock(desk_mutex);
	owned[name] = srv;
	desktops[name] = display;
	return true;
}

void desk_close(const std::string &name)
{
	owned_server srv;
	bool was_input = false;
	{
		std::lock_guard<std::mutex> lock(desk_mutex);
		auto it = owned.find(name);
		if (it == owned.end())
			return;
		srv = it->second;
		owned.erase(it);
		desktops.erase(name);
		if (input_desktop == name) {
			input_desktop = PLAT_DEFAULT_DESKTOP;
			was_input = true;
		}
	}
	std::string def;
	if (was_input && desk_display(PLAT_DEFAULT_DESKTOP, &def))
		publish_input(def, "");
	stop_server(srv);
}

bool desk_alive(const std::string &name)
{
	{
		std::lock_guard<std::mutex> lock(desk_mutex);
		auto it = owned.find(name);
		if (it != owned.end())
			return server_alive(it->second);
	}
	return desk_open(name);
}

void desk_close_all()
{
	std::vector<std::string> names;
	{
		std::lock_guard<std::mutex> lock(desk_mutex);
		for (const auto &o : owned)
			names.push_back(o.first);
	}
	for (const std::string &name : names)
		desk_close(name);
}

bool desk_switch(const std::string &name, uint32_t *error)
{
	if (!desk_open(name, error))
		return false;
	std::string def, display;
	desk_display(PLAT_DEFAULT_DESKTOP, &def);
	if (name != PLAT_DEFAULT_DESKTOP)
		desk_display(name, &display);
	std::string shown = display == def ? std::string() : display;
	/* Another desktop counts as switched to only once everyone on the
	 * default display can know it. */
	if (!def.empty() && !publish_input(def, shown) && !shown.empty())
		return fail(error, DESK_ERROR_ACCESS_DENIED);
	std::lock_guard<std::mutex> lock(desk_mutex);
	input_desktop = name;
	return true;
}

std::string desk_input()
{
	std::lock_guard<std::mutex> lock(desk_mutex);
	return input_desktop;
}

std::string desk_input_display()
{
	uint64_t publication;
	return desk_input_display(&publication);
}

std::string desk_input_display(uint64_t *publication)
{
	*publication = 0;
	std::string def;
	if (!desk_display(PLAT_DEFAULT_DESKTOP, &def))
		return std::string();
	xcb_window_t owner = 0;
	std::string display = read_input(def, &owner);
	*publication = owner;
	return display;
}

bool desk_input_shown(uint64_t publication, uint64_t due_ns)
{
	std::lock_guard<std::mutex> lock(read_mutex);
	if (!read_conn || xcb_connection_has_error(read_conn) || publication == 0 ||
	    publication > UINT32_MAX)
		return false;
	if (!read_shown_atom)
		read_shown_atom = intern(read_conn, shown_atom_name);
	std::string text = std::to_string(due_ns);
	/* Checked: a publication whose window is gone gives an error here. */
	xcb_generic_error_t *e = xcb_request_check(
		read_conn, xcb_change_property_checked(read_conn, XCB_PROP_MODE_REPLACE,
						       (xcb_window_t)publication, read_shown_atom,
						       XCB_ATOM_STRING, 8, (uint32_t)text.size(),
						       text.data()));
	free(e);
	return e == nullptr && read_shown_atom != XCB_ATOM_NONE;
}

uint64_t desk_input_shown_since()
{
	std::lock_guard<std::mutex> lock(seen_mutex);
	if (!publish_conn || !publish_window || xcb_connection_has_error(publish_conn))
		return 0;
	return seen_shown;
}

uint64_t desk_input_shown_read()
{
	uint64_t number;
	xcb_window_t window;
	{
		std::lock_guard<std::mutex> lock(seen_mutex);
		if (!publish_conn || !publish_window || xcb_connection_has_error(publish_conn))
			return 0;
		if (seen_shown)
			return seen_shown;
		number = seen_number;
		window = publish_window;
	}
	/* On the reading side's connection: a wait on it keeps nobody else's
	 * reading of the publishing connection waiting. */
	std::string def;
	if (!desk_display(PLAT_DEFAULT_DESKTOP, &def))
		return 0;
	uint64_t due = 0;
	{
		std::lock_guard<std::mutex> lock(read_mutex);
		xcb_connection_t *c = read_connection(def);
		if (c && !read_shown_atom)
			read_shown_atom = intern(c, shown_atom_name);
		if (c && read_shown_atom != XCB_ATOM_NONE)
			due = read_shown(c, window, read_shown_atom);
	}
	keep_shown(number, due);
	return desk_input_shown_since();
}

bool desk_input_held()
{
	std::lock_guard<std::mutex> lock(seen_mutex);
	if (!publish_conn || !publish_window)
		return false;
	/* What the server sent already, read without waiting: a selection
	 * taken from our window, or the end of the connection (the selection
	 * goes with it). */
	while (xcb_generic_event_t *e = xcb_poll_for_event(publish_conn)) {
		if ((e->response_type & 0x7f) == XCB_SELECTION_CLEAR &&
		    ((xcb_selection_clear_event_t *)e)->owner == publish_window)
			seen_lost = true;
		free(e);
	}
	return !seen_lost && !xcb_connection_has_error(publish_conn);
}

bool desk_open_input(uint32_t *error)
{
	uint32_t injected = input_failure.load();
	if (injected)
		return fail(error, injected);
	return desk_open(desk_input(), error);
}

void desk_set_input_failure(uint32_t error)
{
	input_failure.store(error);
}

void desk_set_thread(const std::string &name)
{
	thread_desktop = name;
}

std::string desk_thread()
{
	return thread_desktop;
}

std::string desk_thread_display()
{
	std::string display;
	if (thread_desktop.empty() || thread_desktop == PLAT_NO_DESKTOP ||
	    !desk_display(thread_desktop, &display))
		return std::string();
	return display;
}

bool desk_thread_target(std::string *display)
{
	*display = desk_thread_display();
	return !display->empty() || thread_desktop.empty();
}

} // namespace plat
