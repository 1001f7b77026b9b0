/* input: keyboard and mouse records inserted into the input stream of the
 * calling thread's desktop (XTest on its display, else $DISPLAY), pointer
 * position, screen size and a window's client area; or, for tests, a
 * recorder that keeps the records. Records and flags follow SendInput's;
 * results carry Windows error values. */
#pragma once

#include <stdint.h>
#include <string>
#include <vector>

namespace plat {

enum : uint32_t { INPUT_MOUSE = 0, INPUT_KEYBOARD = 1 };

/* Keyboard record flags. */
enum : uint32_t { INPUT_KEY_UP = 0x0002 };

/* Mouse record flags. */
enum : uint32_t {
	INPUT_MOUSE_MOVE = 0x0001,
	INPUT_MOUSE_LEFT_DOWN = 0x0002,
	INPUT_MOUSE_LEFT_UP = 0x0004,
	INPUT_MOUSE_RIGHT_DOWN = 0x0008,
	INPUT_MOUSE_RIGHT_UP = 0x0010,
	INPUT_MOUSE_MIDDLE_DOWN = 0x0020,
	INPUT_MOUSE_MIDDLE_UP = 0x0040,
	INPUT_MOUSE_WHEEL = 0x0800,
	INPUT_MOUSE_HWHEEL = 0x1000,
	INPUT_MOUSE_ABSOLUTE = 0x8000,
};

enum : uint32_t {
	/* The calling thread's desktop is gone: nothing went anywhere. */
	INPUT_ERROR_NO_DESKTOP = 2,
	INPUT_ERROR_ACCESS_DENIED = 5,
	/* The display is too far behind its senders: nothing more is taken
	 * until it catches up. */
	INPUT_ERROR_BUSY = 170,
	INPUT_ERROR_INVALID_PARAMETER = 87,
};

struct input_record {
	uint32_t type;
	/* Keyboard: virtual-key code, scan code, flags. */
	uint16_t vk;
	uint16_t scan;
	uint32_t key_flags;
	/* Mouse: movement (absolute: 0 to 65535 across the screen), wheel
	 * amount (120 a notch), flags. */
	int32_t dx;
	int32_t dy;
	int32_t mouse_data;
	uint32_t mouse_flags;
};

struct input_rect {
	int32_t left;
	int32_t top;
	int32_t width;
	int32_t height;
};

/* Inserts the records in order; returns how many were taken, with *error
 * set when that is fewer than `count`. On a display the records are queued
 * for the display's own thread and the call returns at once: no sender
 * waits on a display, its own or another's. A move queued behind a move of
 * the same kind that the display has not taken yet joins it (absolute: the
 * last position; relative: the sum); nothing else is joined, dropped or
 * reordered. A display that is lost drops what was queued for it. */
uint32_t input_send(const input_record *records, uint32_t count, uint32_t *error);
/* Releases of keys and buttons that must reach the display however far
 * behind it is (what a sender that ends still holds there): as input_send,
 * and past the room a display has for releases each key's and button's
 * release is queued once more, so the display takes it right behind its
 * backlog. Anything but a key's or a button's release is refused
 * (INPUT_ERROR_INVALID_PARAMETER). */
uint32_t input_send_release(const input_record *records, uint32_t count, uint32_t *error);
/* Waits until the display of the calling thread's desktop has taken every
 * record queued for it so far; false when it takes none (no desktop, no
 * display, no XTest, lost). */
bool input_flush(void);
/* These ask the calling thread's display after the records queued before
 * them, and so wait for that display (only). */
bool input_cursor_pos(int32_t *x, int32_t *y);
bool input_screen_size(int32_t *width, int32_t *height);
/* The client area of a window (an X window id) in screen pixels. */
bool input_window_client_rect(uint64_t window, input_rect *rect);

/* The recorder: keeps records instead of sending them, with a settable
 * screen, pointer and windows; moves update its pointer. */
void input_use_recorder(bool on);
std::vector<input_record> input_recorded(void);
/* The same, each with the desktop of the thread that sent it (empty for a
 * thread attached to none). A thread attached to PLAT_NO_DESKTOP sends
 * nothing: its records fail with INPUT_ERROR_NO_DESKTOP, as on a display. */
struct recorded_input {
	input_record record;
	std::string desktop;
};
std::vector<recorded_input> input_recorded_where(void);
void input_recorder_clear(void);
/* The next `times` sends fail with `error` (-1: until cleared with 0). */
void input_recorder_fail(uint32_t error, int times);
void input_recorder_set_screen(int32_t width, int32_t height);
void input_recorder_set_cursor(int32_t x, int32_t y);
void input_recorder_set_window(uint64_t window, const input_rect &rect);

} // namespace plat
