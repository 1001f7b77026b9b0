// Driving a real program's windows under Xvfb from a test, in this process:
// windows found by their titles through Xlib, the screen read with
// XGetImage, and the pointer and the keyboard moved with XTest, as a
// person's input arrives. Each call talks to the display DISPLAY names at
// that moment, on a connection of its own (a test may move to another
// display, and a display may end while the test goes on); the program
// under test is a child with its own environment.
#pragma once

#include "../unit/child_process.h"
#include "../unit/test_wait.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace x_driver {

struct rect {
	int x = 0, y = 0, w = 0, h = 0;
};

// A connection to the display DISPLAY names (or to `display`), for one
// call. X errors (a window that went away while it was looked at) are noted,
// not fatal; the error handler the program had (Qt's) is back when it ends.
class connection {
public:
	explicit connection(const std::string &display = "")
	{
		d = XOpenDisplay(display.empty() ? nullptr : display.c_str());
		if (d)
			kept = XSetErrorHandler(note_error);
	}
	~connection()
	{
		if (!d)
			return;
		XSync(d, 0);
		XCloseDisplay(d);
		XSetErrorHandler(kept);
	}
	connection(const connection &) = delete;
	connection &operator=(const connection &) = delete;

	explicit operator bool() const { return d != nullptr; }
	Display *get() const { return d; }
	Window root() const { return DefaultRootWindow(d); }
	int width() const { return DisplayWidth(d, DefaultScreen(d)); }
	int height() const { return DisplayHeight(d, DefaultScreen(d)); }
	// Whether the server reported an error since the last call.
	bool failed()
	{
		XSync(d, 0);
		bool f = errors() != 0;
		errors() = 0;
		return f;
	}

private:
	static int &errors()
	{
		static int n = 0;
		return n;
	}
	static int note_error(Display *, XErrorEvent *)
	{
		errors()++;
		return 0;
	}
	Display *d = nullptr;
	XErrorHandler kept = nullptr;
};

// A window's title as UTF-8: _NET_WM_NAME, else WM_NAME.
inline std::string title(connection &x, unsigned long window)
{
	Display *d = x.get();
	for (const char *property : {"_NET_WM_NAME", "WM_NAME"}) {
		Atom type = 0;
		int format = 0;
		unsigned long n = 0, left = 0;
		unsigned char *data = nullptr;
		if (XGetWindowProperty(d, window, XInternAtom(d, property, 0), 0, 4096, 0, AnyPropertyType, &type,
				       &format, &n, &left, &data) == Success &&
		    data && format == 8 && n > 0) {
			std::string t((const char *)data, n);
			XFree(data);
			return t;
		}
		if (data)
			XFree(data);
	}
	return "";
}

inline std::string title(unsigned long window)
{
	connection x;
	return x ? title(x, window) : "";
}

// Viewable windows whose title contains `name`, anywhere in the tree.
inline std::vector<unsigned long> find_windows(const std::string &name)
{
	std::vector<unsigned long> found;
	connection x;
	if (!x)
		return found;
	std::vector<Window> todo = {x.root()};
	while (!todo.empty()) {
		Window w = todo.back();
		todo.pop_back();
		Window root_return, parent;
		Window *children = nullptr;
		unsigned int n = 0;
		if (XQueryTree(x.get(), w, &root_return, &parent, &children, &n)) {
			todo.insert(todo.end(), children, children + n);
			if (children)
				XFree(children);
		}
		XWindowAttributes a;
		if (w != x.root() && XGetWindowAttributes(x.get(), w, &a) && a.map_state == IsViewable &&
		    title(x, w).find(name) != std::string::npos)
			found.push_back(w);
	}
	x.failed();
	return found;
}

// Where a window's inside lies on the screen; empty when it is gone.
inline rect geometry(unsigned long window)
{
	rect r;
	connection x;
	XWindowAttributes a;
	Window child;
	if (!x || !XGetWindowAttributes(x.get(), window, &a) ||
	    !XTranslateCoordinates(x.get(), window, x.root(), 0, 0, &r.x, &r.y, &child) || x.failed())
		return rect{};
	r.w = a.width;
	r.h = a.height;
	return r;
}

// The largest visible window titled `name` at least `min_width` wide, or 0.
inline unsigned long main_window(const std::string &name, rect *out = nullptr, int min_width = 200)
{
	unsigned long best = 0;
	rect best_r;
	for (unsigned long w : find_windows(name)) {
		rect r = geometry(w);
		if (r.w * r.h > best_r.w * best_r.h) {
			best = w;
			best_r = r;
		}
	}
	if (out)
		*out = best_r;
	return best_r.w >= min_width ? best : 0;
}

inline bool screen_size(int *width, int *height)
{
	connection x;
	if (!x)
		return false;
	*width = x.width();
	*height = x.height();
	return true;
}

// The pointer's place on the screen (of `display`, when named).
inline bool pointer(int *px, int *py, const std::string &display = "")
{
	connection x(display);
	Window root, child;
	int wx, wy;
	unsigned int mask;
	return x && XQueryPointer(x.get(), x.root(), &root, &child, px, py, &wx, &wy, &mask);
}

// The pointer to (x, y), as a mouse moves it; done once the server has it.
inline void move(int px, int py)
{
	connection x;
	if (!x)
		return;
	XTestFakeMotionEvent(x.get(), DefaultScreen(x.get()), px, py, CurrentTime);
	XSync(x.get(), 0);
}

inline unsigned keycode(connection &x, const std::string &key_name)
{
	KeySym sym = XStringToKeysym(key_name.c_str());
	return sym == NoSymbol ? 0 : XKeysymToKeycode(x.get(), sym);
}

// A left click at (x, y), with a modifier key ("ctrl", "shift") held.
inline void click(int px, int py, const std::string &modifier = "")
{
	connection x;
	if (!x)
		return;
	Display *d = x.get();
	unsigned held = modifier == "ctrl" ? keycode(x, "Control_L") : modifier == "shift" ? keycode(x, "Shift_L") : 0;
	XTestFakeMotionEvent(d, DefaultScreen(d), px, py, CurrentTime);
	if (held)
		XTestFakeKeyEvent(d, held, 1, CurrentTime);
	XTestFakeButtonEvent(d, 1, 1, CurrentTime);
	XTestFakeButtonEvent(d, 1, 0, CurrentTime);
	if (held)
		XTestFakeKeyEvent(d, held, 0, CurrentTime);
	XSync(d, 0);
}

// Presses and lets go a key named as X names it ("Escape", "Return").
inline void key(const std::string &name)
{
	connection x;
	unsigned code = x ? keycode(x, name) : 0;
	if (!code)
		return;
	XTestFakeKeyEvent(x.get(), code, 1, CurrentTime);
	XTestFakeKeyEvent(x.get(), code, 0, CurrentTime);
	XSync(x.get(), 0);
}

// Gives the window the keyboard; true once the server says it has it.
inline bool focus(unsigned long window)
{
	return eventually([&] {
		connection x;
		if (!x)
			return false;
		XSetInputFocus(x.get(), window, RevertToParent, CurrentTime);
		Window has = 0;
		int revert;
		XGetInputFocus(x.get(), &has, &revert);
		return !x.failed() && has == window;
	});
}

// Gives the window the keyboard and types `text` (printable ASCII) into it.
inline bool type_into(unsigned long window, const std::string &text)
{
	if (!focus(window))
		return false;
	connection x;
	if (!x)
		return false;
	Display *d = x.get();
	unsigned shift = keycode(x, "Shift_L");
	for (unsigned char c : text) {
		KeySym sym = c; // printable ASCII: the keysym is the character
		unsigned code = XKeysymToKeycode(d, sym);
		if (!code)
			return false;
		bool shifted = XkbKeycodeToKeysym(d, code, 0, 0) != sym;
		if (shifted)
			XTestFakeKeyEvent(d, shift, 1, CurrentTime);
		XTestFakeKeyEvent(d, code, 1, CurrentTime);
		XTestFakeKeyEvent(d, code, 0, CurrentTime);
		if (shifted)
			XTestFakeKeyEvent(d, shift, 0, CurrentTime);
	}
	XSync(d, 0);
	return true;
}

// RGB pixels of a screen area, clipped to the screen; empty on failure.
inline std::vector<uint8_t> grab(rect r)
{
	connection x;
	if (!x)
		return {};
	if (r.x < 0) { r.w += r.x; r.x = 0; }
	if (r.y < 0) { r.h += r.y; r.y = 0; }
	if (r.x + r.w > x.width()) r.w = x.width() - r.x;
	if (r.y + r.h > x.height()) r.h = x.height() - r.y;
	if (r.w <= 0 || r.h <= 0)
		return {};
	XImage *img = XGetImage(x.get(), x.root(), r.x, r.y, (unsigned)r.w, (unsigned)r.h, AllPlanes, ZPixmap);
	if (!img)
		return {};
	// Each channel's place and width in a pixel, from the visual's masks.
	auto channel = [](unsigned long mask, unsigned long pixel) -> uint8_t {
		if (!mask)
			return 0;
		int shift = __builtin_ctzl(mask);
		unsigned long top = mask >> shift;
		return (uint8_t)(((pixel & mask) >> shift) * 255 / top);
	};
	std::vector<uint8_t> rgb((size_t)r.w * r.h * 3);
	size_t at = 0;
	for (int y = 0; y < r.h; y++)
		for (int xx = 0; xx < r.w; xx++) {
			unsigned long p = XGetPixel(img, xx, y);
			rgb[at++] = channel(img->red_mask, p);
			rgb[at++] = channel(img->green_mask, p);
			rgb[at++] = channel(img->blue_mask, p);
		}
	XDestroyImage(img);
	return rgb;
}

// Pixels of exactly this colour.
inline size_t count_colour(const std::vector<uint8_t> &rgb, uint8_t r, uint8_t g, uint8_t b)
{
	size_t n = 0;
	for (size_t i = 0; i + 2 < rgb.size(); i += 3)
		n += rgb[i] == r && rgb[i + 1] == g && rgb[i + 2] == b;
	return n;
}

using child = ::child;

} // namespace x_driver

// Xlib's macros that clash with names the tests use (gtest's, Qt's event
// types), gone once this driver is defined; a test that speaks Xlib itself
// defines X_DRIVER_KEEPS_XLIB_NAMES first.
#ifndef X_DRIVER_KEEPS_XLIB_NAMES
#undef None
#undef Bool
#undef Status
#undef Unsorted
#undef CursorShape
#undef KeyPress
#undef KeyRelease
#undef FocusIn
#undef FocusOut
#undef FontChange
#undef Expose
#undef Success
#undef Always
#undef Above
#undef Below
#endif
