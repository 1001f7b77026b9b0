/* A stand-in for the launcher in tests. It writes its arguments, working
 * folder and DISPLAY to the file named by $TOLVA_LAUNCHER_RECORD, shows a
 * window titled "BRIVAK LAUNCHER (test)", and on the quit message 0x523
 * appends "message=<msg> <wparam> <lparam> window=<match>" and ends.
 *
 * With $TOLVA_LAUNCHER_HOLD naming a FIFO it is held where the test says,
 * as the real launcher's start and count-down would be: before its message
 * channel and its window exist it appends "held" and waits for a line on
 * the FIFO; once "ready", it counts down until a second line comes, taking
 * the messages that come meanwhile ("message=<msg>"; a quit ends it, as it
 * ends the launcher). At the count-down's end it takes the messages that
 * wait (a quit ends it), else it starts the program $TOLVA_LAUNCHER_GAME
 * names ("game=<pid>").
 *
 * With $TOLVA_LAUNCHER_TICK as well, the count-down ends the moment a
 * message waits on the channel, before it is taken: the count-down's last
 * tick and the message in the same instant. "quit-first" takes the messages
 * first, as above; "start-first" starts the game first and takes them
 * afterwards.
 *
 * With $TOLVA_LAUNCHER_DEAF it never reads its channel once "ready":
 * "unread" appends "waiting <ms>" when a message waits there (<ms>: the
 * CLOCK_MONOTONIC milliseconds of the moment), "full" first posts to itself
 * until its queue takes no more ("full <count>"); either then waits until
 * it is ended. */
#include "record_args.h"
#include "proc.h"
#include "win.h"

#include "x_property.h"

#include <xcb/xcb.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Waits for a line written to the FIFO. */
static bool wait_for_line(const char *fifo)
{
	int fd = open(fifo, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	char c = 0;
	ssize_t n;
	while ((n = read(fd, &c, 1)) == 1 && c != '\n') {
	}
	close(fd);
	return n == 1;
}

/* Takes the messages waiting on the channel; true when one was a quit. */
static bool take_messages(int listen_fd, FILE *f)
{
	plat::win_message m;
	while (listen_fd >= 0 && plat::win_msg_receive(listen_fd, &m, 0)) {
		fprintf(f, "message=%#x\n", m.msg);
		fflush(f);
		if (m.msg == 0x523)
			return true;
	}
	return false;
}

enum class count_down_end { line, quit, failed };

/* Counts down until a line comes on the FIFO, taking messages meanwhile. */
static count_down_end count_down(const char *fifo, int listen_fd, FILE *f)
{
	int fd = open(fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return count_down_end::failed;
	count_down_end end = count_down_end::failed;
	for (;;) {
		struct pollfd p[2] = {{fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
		if (poll(p, listen_fd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR)
			break;
		if (listen_fd >= 0 && p[1].revents && take_messages(listen_fd, f)) {
			end = count_down_end::quit;
			break;
		}
		if (!p[0].revents)
			continue;
		char c = 0;
		ssize_t n = read(fd, &c, 1);
		if (n == 1 && c == '\n') {
			end = count_down_end::line;
			break;
		}
		if (n == 0)
			break; /* a writer left without a line */
	}
	close(fd);
	return end;
}

/* Waits (a minute at most) until a message waits on the channel; it is left
 * there. */
static bool message_waits(int listen_fd)
{
	struct pollfd p = {listen_fd, POLLIN, 0};
	return listen_fd >= 0 && poll(&p, 1, 60000) == 1;
}

/* Never reads the channel again; does what $TOLVA_LAUNCHER_DEAF says, then
 * waits until it is ended. */
static int stay_deaf(const char *mode, int listen_fd, xcb_window_t w, FILE *f)
{
	if (strcmp(mode, "full") == 0) {
		plat::window_info me;
		me.pid = (uint32_t)getpid();
		me.id = w;
		int posted = 0;
		while (posted < 1000 && plat::win_post_message(me, 0x400, 0, 0))
			posted++;
		fprintf(f, "full %d\n", posted);
	} else {
		struct pollfd p = {listen_fd, POLLIN, 0};
		while (listen_fd >= 0 && poll(&p, 1, -1) != 1) {
		}
		struct timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		fprintf(f, "waiting %lld\n", (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000);
	}
	fflush(f);
	for (;;)
		pause();
}

int main(int argc, char **argv)
{
	const char *record = getenv("TOLVA_LAUNCHER_RECORD");
	FILE *f = record ? fopen(record, "w") : stderr;
	if (!f)
		return 1;
	record_args(f, argc, argv);
	fflush(f);
	const char *hold = getenv("TOLVA_LAUNCHER_HOLD");
	if (hold && *hold) {
		fprintf(f, "held\n");
		fflush(f);
		if (!wait_for_line(hold))
			return 1;
	}

	int listen_fd = plat::win_msg_listen();
	xcb_connection_t *c = xcb_connect(nullptr, nullptr);
	xcb_window_t w = 0;
	if (!xcb_connection_has_error(c)) {
		xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
		w = xcb_generate_id(c);
		xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 320, 200, 0,
				  XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
		const char title[] = "BRIVAK LAUNCHER (test)";
		xcb_intern_atom_reply_t *utf8 = xcb_intern_atom_reply(
			c, xcb_intern_atom(c, 0, 11, "UTF8_STRING"), nullptr);
		if (utf8)
			set_property(c, w, "_NET_WM_NAME", utf8->atom, 8, sizeof title - 1, title);
		free(utf8);
		xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
				    sizeof title - 1, title);
		const char cls[] = "brivak-launcher\0BrivakLauncher";
		xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
				    sizeof cls, cls);
		uint32_t pid = (uint32_t)getpid();
		set_property(c, w, "_NET_WM_PID", XCB_ATOM_CARDINAL, 32, 1, &pid);
		xcb_map_window(c, w);
		xcb_flush(c);
	}
	/* Ready: the window is mapped and the channel listens. */
	fprintf(f, "ready\n");
	fflush(f);
	const char *deaf = getenv("TOLVA_LAUNCHER_DEAF");
	if (deaf && *deaf)
		return stay_deaf(deaf, listen_fd, w, f);
	if (hold && *hold) {
		const char *tick = getenv("TOLVA_LAUNCHER_TICK");
		bool take_first = true;
		if (tick && *tick) {
			if (!message_waits(listen_fd))
				return 1;
			take_first = strcmp(tick, "start-first") != 0;
		} else {
			count_down_end end = count_down(hold, listen_fd, f);
			if (end == count_down_end::quit)
				return 0;
			if (end == count_down_end::failed)
				return 1;
		}
		if (take_first && take_messages(listen_fd, f))
			return 0;
		const char *game = getenv("TOLVA_LAUNCHER_GAME");
		uint32_t pid = game && *game ? plat::proc_spawn({game}, "/", std::string()) : 0;
		fprintf(f, "game=%u\n", pid);
		fflush(f);
	}

	plat::win_message m;
	while (listen_fd >= 0 && plat::win_msg_receive(listen_fd, &m, 60000)) {
		fprintf(f, "message=%#x %llu %lld window=%s\n", m.msg, (unsigned long long)m.wparam,
			(long long)m.lparam, m.window == w ? "mine" : "other");
		fflush(f);
		if (m.msg == 0x523)
			break;
	}
	plat::win_msg_close(listen_fd);
	if (c)
		xcb_disconnect(c);
	return 0;
}
