// Injection for real: without vmulti, moves, clicks, keys and the wheel go
// through XTest to the X display; the pointer's place (XQueryPointer) and an
// X window of ours see them.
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

#include <string>

namespace {

using x_driver::pointer;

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
		XSetWindowAttributes attrs = {};
		attrs.override_redirect = True;
		w = XCreateWindow(d, DefaultRootWindow(d), 100, 100, 200, 100, 0, CopyFromParent,
				  InputOutput, CopyFromParent, CWOverrideRedirect, &attrs);
		XSelectInput(d, w,
			     StructureNotifyMask | ButtonPressMask | ButtonReleaseMask |
				     KeyPressMask);
		XMapRaised(d, w);
		XEvent e;
		do
			XWindowEvent(d, w, StructureNotifyMask, &e);
		while (e.type != MapNotify);
		XSetInputFocus(d, w, RevertToParent, CurrentTime);
		XSync(d, False);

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

	// The next event of a type on our window, once the server has sent it.
	bool next(int type, XEvent *e)
	{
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

	// Without XTest: refused, time after time, and nothing moves.
	plat::desk_define("bare", bare.name);
	plat::desk_set_thread("bare");
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(plat::input_send(&r, 1, &error), 0u);
		EXPECT_EQ(error, (uint32_t)plat::INPUT_ERROR_ACCESS_DENIED);
	}
	ASSERT_TRUE(pointer(&x, &y));
	EXPECT_EQ(x, x0);

	// Back on the thread's own display, input goes through again.
	plat::desk_set_thread("");
	plat::desk_define("bare", "");
	inject_mouse_move(&start);
	ASSERT_TRUE(pointer(&x, &y));
	EXPECT_EQ(x, 150);
}

} // namespace
