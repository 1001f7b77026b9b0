/* A stand-in for the launcher in tests. It writes its arguments, working
 * folder and DISPLAY to the file named by $TOLVA_LAUNCHER_RECORD, shows a
 * window titled "BRIVAK LAUNCHER (test)", and on the quit message 0x523
 * appends "message=<msg> <wparam> <lparam> window=<match>" and ends. */
#include "record_args.h"
#include "win.h"

#include "x_property.h"

#include <xcb/xcb.h>

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	const char *record = getenv("TOLVA_LAUNCHER_RECORD");
	FILE *f = record ? fopen(record, "w") : stderr;
	if (!f)
		return 1;
	record_args(f, argc, argv);
	fflush(f);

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
