/* A stand-in game with a window: a 640x360 top-level window filled with one
 * colour (RRGGBB after --color, else 30C040) that carries this process's
 * _NET_WM_PID, shown until the process is killed. */
#include "x_property.h"

#include <xcb/xcb.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	uint32_t color = 0x30C040;
	for (int i = 1; i + 1 < argc; i++)
		if (strcmp(argv[i], "--color") == 0)
			color = (uint32_t)strtoul(argv[++i], nullptr, 16);
	xcb_connection_t *c = xcb_connect(nullptr, nullptr);
	if (xcb_connection_has_error(c)) {
		fprintf(stderr, "window-game: no X display\n");
		return 1;
	}
	xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
	xcb_window_t w = xcb_generate_id(c);
	uint32_t values[] = {color};
	xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 640, 360, 0,
			  XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL,
			  values);
	uint32_t pid = (uint32_t)getpid();
	set_property(c, w, "_NET_WM_PID", XCB_ATOM_CARDINAL, 32, 1, &pid);
	const char title[] = "window game";
	xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
			    sizeof title - 1, title);
	xcb_map_window(c, w);
	xcb_flush(c);
	xcb_generic_event_t *e;
	while ((e = xcb_wait_for_event(c)) != nullptr)
		free(e);
	xcb_disconnect(c);
	return 0;
}
