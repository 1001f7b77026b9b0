/* A program with one top-level window on $DISPLAY for tests, until it is
 * killed.
 *   --class NAME        the window's class (WM_CLASS)
 *   --title TEXT        its title (may be empty)
 *   --child-class NAME  also a child window of that class
 *   --type NAME         its _NET_WM_WINDOW_TYPE (DOCK: _NET_WM_WINDOW_TYPE_DOCK)
 *   --role TEXT         its WM_WINDOW_ROLE */
#include <xcb/xcb.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

// Interns the atom, creating it if the server lacks it, and returns XCB_ATOM_NONE when no reply
// comes.
static xcb_atom_t atom(xcb_connection_t *c, const char *name)
{
	xcb_intern_atom_reply_t *r =
		xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), nullptr);
	xcb_atom_t a = r ? r->atom : (xcb_atom_t)XCB_ATOM_NONE;
	free(r);
	return a;
}

// WM_CLASS holds two NUL-terminated strings, instance then class, and the instance is always
// "fixture"; for cls "Game" the value is "fixture\0Game\0", 13 bytes.
static void set_class(xcb_connection_t *c, xcb_window_t w, const std::string &cls)
{
	std::string value = "fixture";
	value.push_back('\0');
	value += cls;
	value.push_back('\0');
	xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
			    (uint32_t)value.size(), value.data());
}

int main(int argc, char **argv)
{
	std::string cls = "Fixture", title, child_cls, type, role;
	// Options are read in pairs, so an unknown option also skips the word after it, and a last
	// option without a value is ignored.
	for (int i = 1; i + 1 < argc; i += 2) {
		if (strcmp(argv[i], "--class") == 0)
			cls = argv[i + 1];
		else if (strcmp(argv[i], "--title") == 0)
			title = argv[i + 1];
		else if (strcmp(argv[i], "--child-class") == 0)
			child_cls = argv[i + 1];
		else if (strcmp(argv[i], "--role") == 0)
			role = argv[i + 1];
		else if (strcmp(argv[i], "--type") == 0)
			type = std::string("_NET_WM_WINDOW_TYPE_") + argv[i + 1];
	}
	xcb_connection_t *c = xcb_connect(nullptr, nullptr);
	if (xcb_connection_has_error(c))
		return 1;
	// Only the first screen of the display is used.
	xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
	xcb_window_t w = xcb_generate_id(c);
	xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 200, 120, 0,
			  XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
	set_class(c, w, cls);
	// The title is set even when empty, as a zero-length _NET_WM_NAME.
	xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_NAME"),
			    atom(c, "UTF8_STRING"), 8, (uint32_t)title.size(), title.data());
	uint32_t pid = (uint32_t)getpid();
	xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL,
			    32, 1, &pid);
	if (!type.empty()) {
		xcb_atom_t value = atom(c, type.c_str());
		xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_WINDOW_TYPE"),
				    XCB_ATOM_ATOM, 32, 1, &value);
	}
	if (!role.empty())
		xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "WM_WINDOW_ROLE"),
				    XCB_ATOM_STRING, 8, (uint32_t)role.size(), role.data());
	// The child is mapped before its parent, so both appear together when the parent is mapped.
	if (!child_cls.empty()) {
		xcb_window_t kid = xcb_generate_id(c);
		xcb_create_window(c, XCB_COPY_FROM_PARENT, kid, w, 0, 0, 100, 60, 0,
				  XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
		set_class(c, kid, child_cls);
		xcb_map_window(c, kid);
	}
	xcb_map_window(c, w);
	// The requests sit in xcb's buffer until this flush; pause() then keeps the connection, and so
	// the window, alive until a signal kills the process.
	xcb_flush(c);
	for (;;)
		pause();
}
