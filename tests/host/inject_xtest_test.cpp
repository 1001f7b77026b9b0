// Injection for real: without vmulti, moves, clicks, keys and the wheel go
// through XTest to the X display; xdotool and an X window of ours see them.
#include "inject.h"

#include <input.h>

#include <gtest/gtest.h>
// After gtest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdio.h>
#include <string>

namespace {

// The pointer as xdotool reports it.
bool pointer(int *x, int *y)
{
	FILE *p = popen("xdotool getmouselocation --shell", "r");
	if (!p)
		return false;
	char line[128];
	int found = 0;
	while (fgets(line, sizeof(line), p)) {
		found += sscanf(line, "X=%d", x);
		found += sscanf(line, "Y=%d", y);
	}
	return pclose(p) == 0 && found == 2;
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

} // namespace
