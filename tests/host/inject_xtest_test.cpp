// Injection for real: without vmulti, moves, clicks, keys and the wheel go
// through XTest to the X display; the pointer's place (XQueryPointer) and an
// X window of ours see them once the display has taken what was queued for
// it (plat::input_flush).
#include "inject.h"
#include "xvfb_display.h"

#include "../unit/log_capture.h"

#include <desk.h>
#include <input.h>

#include <gtest/gtest.h>
// After gtest: Xlib defines None and Bool as macros.
#define X_DRIVER_KEEPS_XLIB_NAMES
#include "../gui/x_driver.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <dirent.h>
#include <string>
#include <vector>

namespace {

// A window of ours on the display, mapped in front and focused, that sees
// the events of `mask`.
Window focused_window(Display *d, int x, int y, int width, int height, long mask)
{
	XSetWindowAttributes attrs = {};
	attrs.override_redirect = True;
	Window w = XCreateWindow(d, DefaultRootWindow(d), x, y, width, height, 0, CopyFromParent,
				 InputOutput, CopyFromParent, CWOverrideRedirect, &attrs);
	XSelectInput(d, w, StructureNotifyMask | mask);
	XMapRaised(d, w);
	XEvent e;
	do
		XWindowEvent(d, w, StructureNotifyMask, &e);
	while (e.type != MapNotify);
	XSetInputFocus(d, w, RevertToParent, CurrentTime);
	XSync(d, False);
	return w;
}

struct XInject : ::testing::Test {
	Display *d = nullptr;
	Window w = 0;
	int screen_w = 0, screen_h = 0;

	void SetUp() override
	{
		d = XOpenDisplay(nullptr);
		ASSERT_NE(d, nullptr);
		screen_w = DisplayWidth(d, DefaultScreen(d));
		screen_h = DisplayHeight(d, DefaultScreen(d));
		w = focused_window(d, 100, 100, 200, 100,
				   ButtonPressMask | ButtonReleaseMask | KeyPressMask);

		plat::input_use_recorder(false);
		inject_reset_for_test();
		ASSERT_FALSE(inject_keyboard_connect(0)) << "no vmulti here: the input stream";
	}
	void TearDown() override
	{
		inject_mouse_release_buttons();
		inject_reset_for_test();
		if (d)
			XCloseDisplay(d);
	}

	// Absolute units that land on pixel (x, y).
	mouse_event absolute(int x, int y)
	{
		return mouse_event{0, (int32_t)(((int64_t)x * 65536 + screen_w - 1) / screen_w),
				   (int32_t)(((int64_t)y * 65536 + screen_h - 1) / screen_h)};
	}

	// Where the pointer is once the display took what was queued for it.
	bool pointer(int *x, int *y, const std::string &display = "")
	{
		plat::input_flush();
		return x_driver::pointer(x, y, display);
	}

	// The next event of a type on our window, once the display took what
	// was queued for it and the server has sent it.
	bool next(int type, XEvent *e)
	{
		plat::input_flush();
		XSync(d, False);
		return XCheckTypedWindowEvent(d, w, type, e);
	}
};

TEST_F(XInject, MoveAndClick)
{
	mouse_event to = absolute(150, 150);
	inject_mouse_move(&to);
	int x = -1, y = -1;
	ASSERT_TRUE(pointer(&x, &y));
	EXPECT_EQ(x, 150);
	EXPECT_EQ(y, 150);

	mouse_event by{MOUSE_EVENT_RELATIVE, 10, 5};
	inject_mouse_move(&by);
	ASSERT_TRUE(pointer(&x, &y));
	EXPECT_EQ(x, 160);
	EXPECT_EQ(y, 155);

	mouse_event none{MOUSE_EVENT_RELATIVE, 0, 0};
	inject_mouse_button(&none, INJECT_BUTTON_LEFT, false);
	inject_mouse_button(&none, INJECT_BUTTON_LEFT, true);
	XEvent e;
	ASSERT_TRUE(next(ButtonPress, &e));
	EXPECT_EQ(e.xbutton.button, 1u);
	EXPECT_EQ(e.xbutton.x, 60);
	EXPECT_EQ(e.xbutton.y, 55);
	ASSERT_TRUE(next(ButtonRelease, &e));
	EXPECT_EQ(e.xbutton.button, 1u);

	mouse_event wheel{0, 0, -240};
	inject_mouse_wheel(&wheel);
	int notches = 0;
	while (next(ButtonPress, &e))
		notches += e.xbutton.button == 5;
	EXPECT_EQ(notches, 2);
}

TEST_F(XInject, KeysAndTheBlockedChord)
{
	struct key_event a = {0, 0, 0, 0x41}, alt = {0, 0, 0, 0x12}, f4 = {0, 0, 0, 0x73};
	inject_key(&a, false);
	inject_key(&a, true);
	XEvent e;
	ASSERT_TRUE(next(KeyPress, &e));
	EXPECT_EQ(XLookupKeysym(&e.xkey, 0), (KeySym)'a');

	inject_key(&alt, false);
	inject_key(&f4, false);
	inject_key(&f4, true);
	inject_key(&alt, true);
	ASSERT_TRUE(next(KeyPress, &e));
	EXPECT_EQ(XLookupKeysym(&e.xkey, 0), (KeySym)0xFFE9) << "Alt_L";
	EXPECT_FALSE(next(KeyPress, &e)) << "F4 held back while Alt is down";
}

TEST_F(XInject, MoveKeptInsideTheWindow)
{
	mouse_event to = absolute(150, 150);
	inject_mouse_move(&to);
	mouse_event far{MOUSE_EVENT_RELATIVE, 2000, 0};
	inject_mouse_move_in_window(&far, w);
	int x = -1, y = -1;
	ASSERT_TRUE(pointer(&x, &y));
	EXPECT_GE(x, 100);
	EXPECT_LT(x, 300);
	EXPECT_EQ(y, 150);
}

// Input of a thread attached to another desktop goes to that desktop's
// display; once the desktop is gone it goes nowhere, never to $DISPLAY, and
// the log says so once. A display without XTest takes nothing.
TEST_F(XInject, AThreadWhoseDesktopIsGoneInjectsNowhere)
{
	log_capture log;
	xvfb_display other, bare("640x480x24", "XTEST");
	ASSERT_FALSE(other.name.empty());
	ASSERT_FALSE(bare.name.empty());
	int x0 = -1, y0 = -1, x = -1, y = -1;
	mouse_event start = absolute(150, 150);
	inject_mouse_move(&start);
	ASSERT_TRUE(pointer(&x0, &y0));

	plat::desk_define("elsewhere", other.name);
	plat::desk_set_thread("elsewhere");
	mouse_event middle{0, 32768, 32768}, quarter{0, 16384, 16384};
	inject_mouse_move(&middle);
	ASSERT_TRUE(pointer(&x, &y, other.name));
	EXPECT_EQ(x, 320);
	EXPECT_EQ(y, 240);

	// Gone (as a private desktop that was closed): nowhere, said once.
	plat::desk_define("elsewhere", "");
	for (int i = 0; i < 3; i++)
		inject_mouse_move(&quarter);
	struct key_event a = {0, 0, 0, 0x41};
	inject_key(&a, false);
	inject_key(&a, true);
	XEvent e;
	EXPECT_FALSE(next(KeyPress, &e)) << "a key reached $DISPLAY";
	ASSERT_TRUE(pointer(&x, &y));
	EXPECT_EQ(x, x0);
	EXPECT_EQ(y, y0);
	ASSERT_TRUE(pointer(&x, &y, other.name));
	EXPECT_EQ(x, 320);
	EXPECT_EQ(y, 240);
	EXPECT_EQ(log.count("its input goes nowhere"), 1u) << log.all();
	plat::input_record r = {};
	r.type = plat::INPUT_MOUSE;
	r.mouse_flags = plat::INPUT_MOUSE_MOVE;
	r.dx = 5;
	uint32_t error = 0;
	EXPECT_EQ(plat::input_send(&r, 1, &error), 0u);
	EXPECT_EQ(error, (uint32_t)plat::INPUT_ERROR_NO_DESKTOP);

	// Without XTest: refused, time after time (once its way in found
	// out), and nothing moves.
	plat::desk_define("bare", bare.name);
	plat::desk_set_thread("bare");
	EXPECT_FALSE(plat::input_flush()) << "a display without XTest took input";
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(plat::input_send(&r, 1, &error), 0u);
		EXPECT_EQ(error, (uint32_t)plat::INPUT_ERROR_ACCESS_DENIED);
	}
	// The new try the refusals started is over before its server ends.
	EXPECT_FALSE(plat::input_flush());
	ASSERT_TRUE(pointer(&x, &y));
	EXPECT_EQ(x, x0);

	// Back on the thread's own display, input goes through again.
	plat::desk_set_thread("");
	plat::desk_define("bare", "");
	inject_mouse_move(&start);
	ASSERT_TRUE(pointer(&x, &y));
	EXPECT_EQ(x, 150);
}

// A display held by a server grab (XGrabServer, which any client of it may
// do) takes no input until the grab ends; it holds up its own input only.
// While another display's client holds the grab, input to that display is
// taken at once (its sender does not wait) and input to ours reaches ours;
// once the grab ends, the held display gets its input in order: the moves
// queued one behind another end at the last position, the button and keys
// keep their places between them, and nothing of it reached ours.
TEST_F(XInject, AGrabbedDisplayHoldsUpOnlyItsOwnInput)
{
	xvfb_display held_x("640x480x24");
	ASSERT_FALSE(held_x.name.empty());
	Display *g = XOpenDisplay(held_x.name.c_str());
	ASSERT_NE(g, nullptr);
	// Our window there, in front and focused, sees the buttons and keys.
	Window gw = focused_window(g, 0, 0, 640, 480,
				   ButtonPressMask | ButtonReleaseMask | KeyPressMask |
					   KeyReleaseMask);
	XEvent e;
	plat::desk_define("held", held_x.name);

	struct key_event a = {0, 0, 0, 0x41}, b = {0, 0, 0, 0x42};
	mouse_event none{MOUSE_EVENT_RELATIVE, 0, 0};
	// In absolute units of the held display: pixels (100, 100), (200, 120),
	// (300, 140), (400, 160).
	auto at = [](int x, int y) {
		return mouse_event{0, (x * 65536 + 639) / 640, (y * 65536 + 479) / 480};
	};
	mouse_event p1 = at(100, 100), p2 = at(200, 120), p3 = at(300, 140), p4 = at(400, 160);
	{
		plat::desk_thread_scope there("held");
		inject_mouse_move(&p1);
		ASSERT_TRUE(plat::input_flush());
	}

	XGrabServer(g);
	XSync(g, False);
	{
		// Taken at once while the grab holds: the grab ends only below.
		plat::desk_thread_scope there("held");
		for (int i = 0; i < 50; i++) {
			mouse_event step = at(100 + i, 100);
			inject_mouse_move(&step);
		}
		inject_mouse_move(&p2);
		inject_mouse_button(&none, INJECT_BUTTON_LEFT, false);
		inject_mouse_move(&p3);
		inject_mouse_move(&p4);
		inject_key(&a, false);
		inject_key(&b, false);
		inject_key(&a, true);
		inject_key(&b, true);
		inject_mouse_button(&none, INJECT_BUTTON_LEFT, true);
		mouse_event by{MOUSE_EVENT_RELATIVE, 1, 0};
		for (int i = 0; i < 30; i++)
			inject_mouse_move(&by);
	}
	// Ours takes its input while the other display is grabbed.
	mouse_event ours_to = absolute(210, 130);
	inject_mouse_move(&ours_to);
	int x = -1, y = -1;
	ASSERT_TRUE(pointer(&x, &y));
	EXPECT_EQ(x, 210);
	EXPECT_EQ(y, 130);
	XUngrabServer(g);
	XSync(g, False);

	{
		plat::desk_thread_scope there("held");
		ASSERT_TRUE(plat::input_flush());
	}
	ASSERT_TRUE(pointer(&x, &y, held_x.name));
	EXPECT_EQ(x, 430) << "the relative moves did not add up behind the last position";
	EXPECT_EQ(y, 160);
	// Its buttons and keys in the order sent, each where the moves before
	// it had put the pointer.
	XSync(g, False);
	std::string seen;
	while (XCheckWindowEvent(g, gw, ButtonPressMask | ButtonReleaseMask | KeyPressMask |
						KeyReleaseMask,
				 &e)) {
		if (e.type == ButtonPress || e.type == ButtonRelease)
			seen += std::string(e.type == ButtonPress ? " press" : " release") + "@" +
				std::to_string(e.xbutton.x) + "," + std::to_string(e.xbutton.y);
		else
			seen += std::string(e.type == KeyPress ? " down " : " up ") +
				XKeysymToString(XLookupKeysym(&e.xkey, 0));
	}
	EXPECT_EQ(seen, " press@200,120 down a down b up a up b release@400,160");
	EXPECT_FALSE(next(ButtonPress, &e)) << "the held display's button reached ours";
	EXPECT_FALSE(next(KeyPress, &e)) << "the held display's key reached ours";
	ASSERT_TRUE(pointer(&x, &y));
	EXPECT_EQ(x, 210);
	EXPECT_EQ(y, 130);
	plat::desk_define("held", "");
	XCloseDisplay(g);
}

// Whether a key (by keysym) and the left button are down on a display.
bool key_down(Display *d, KeySym sym)
{
	char keys[32];
	XQueryKeymap(d, keys);
	KeyCode code = XKeysymToKeycode(d, sym);
	return code && (keys[code / 8] & (1 << (code % 8)));
}

bool left_down(Display *d)
{
	Window root, child;
	int rx, ry, wx, wy;
	unsigned mask = 0;
	XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
	return mask & Button1Mask;
}

// A sender that ends while its display is too far behind to take even a
// release (a server grab holds the display while its backlog grows) has
// what it holds there released once the display takes its backlog.
TEST_F(XInject, AnEndReleasesWhatIsDownOnceTheDisplayCatchesUp)
{
	xvfb_display held_x("640x480x24");
	ASSERT_FALSE(held_x.name.empty());
	Display *g = XOpenDisplay(held_x.name.c_str());
	ASSERT_NE(g, nullptr);
	focused_window(g, 0, 0, 640, 480, KeyPressMask | ButtonPressMask);
	plat::desk_define("held", held_x.name);

	inject_holder h = {};
	struct key_event a = {0, 0, 0, 0x41}, alt = {0, 0, 0, 0x12};
	mouse_event none{MOUSE_EVENT_RELATIVE, 0, 0};
	{
		plat::desk_thread_scope there("held");
		inject_key_held(&h, &alt, false);
		inject_key_held(&h, &a, false);
		inject_mouse_button_held(&h, &none, INJECT_BUTTON_LEFT, false);
		ASSERT_TRUE(plat::input_flush());
	}
	ASSERT_TRUE(key_down(g, XK_a));
	ASSERT_TRUE(key_down(g, XK_Alt_L));
	ASSERT_TRUE(left_down(g));

	XGrabServer(g);
	XSync(g, False);
	{
		plat::desk_thread_scope there("held");
		// A backlog of releases of a key no keyboard map has, until the
		// display refuses even releases.
		plat::input_record filler = {};
		filler.type = plat::INPUT_KEYBOARD;
		filler.vk = 0x07;
		filler.key_flags = plat::INPUT_KEY_UP;
		std::vector<plat::input_record> backlog(4096, filler);
		uint32_t error = 0;
		for (int i = 0; i < 64 && error != plat::INPUT_ERROR_BUSY; i++)
			plat::input_send(backlog.data(), (uint32_t)backlog.size(), &error);
		ASSERT_EQ(error, (uint32_t)plat::INPUT_ERROR_BUSY);
		inject_release_held(&h, true);
		EXPECT_FALSE(inject_holder_holds(&h));
	}
	XUngrabServer(g);
	XSync(g, False);
	{
		plat::desk_thread_scope there("held");
		ASSERT_TRUE(plat::input_flush());
	}
	EXPECT_FALSE(key_down(g, XK_a)) << "a stays down after its sender ended";
	EXPECT_FALSE(key_down(g, XK_Alt_L)) << "Alt stays down after its sender ended";
	EXPECT_FALSE(left_down(g)) << "the left button stays down after its sender ended";
	plat::desk_define("held", "");
	XCloseDisplay(g);
}

// The process's threads and open descriptors.
size_t count_in(const char *dir)
{
	size_t n = 0;
	if (DIR *d = opendir(dir)) {
		while (readdir(d))
			n++;
		closedir(d);
	}
	return n;
}

// A display's way in lasts as long as its server: once the server ends,
// its thread and its connection go (noticed without more input), and
// input meant for it afterwards goes nowhere.
TEST_F(XInject, ADisplayThatEndsLeavesNothingBehind)
{
	mouse_event warm = absolute(120, 120);
	inject_mouse_move(&warm);
	ASSERT_TRUE(plat::input_flush());
	const size_t threads = count_in("/proc/self/task"), fds = count_in("/proc/self/fd");
	{
		xvfb_display ending;
		ASSERT_FALSE(ending.name.empty());
		plat::desk_define("ending", ending.name);
		plat::desk_thread_scope there("ending");
		mouse_event middle{0, 32768, 32768};
		inject_mouse_move(&middle);
		ASSERT_TRUE(plat::input_flush());
		EXPECT_GT(count_in("/proc/self/task"), threads) << "no thread of its own";
	}
	EXPECT_TRUE(eventually([&] {
		return count_in("/proc/self/task") == threads && count_in("/proc/self/fd") == fds;
	})) << count_in("/proc/self/task") << " threads (" << threads << " before), "
	    << count_in("/proc/self/fd") << " descriptors (" << fds << " before)";
	plat::desk_thread_scope there("ending");
	EXPECT_FALSE(plat::input_flush()) << "a display that ended takes input";
	plat::desk_define("ending", "");
}

} // namespace
