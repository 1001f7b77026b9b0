/* Keyboard and mouse injection: HID reports through vmulti when its device
 * is connected, otherwise records through the platform's input stream. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

/* A key of the player: a Windows virtual-key code. */
struct key_event {
	uint32_t reserved1;
	uint64_t reserved2;
	uint32_t modifiers; /* as the player sent them; not used here */
	uint32_t vk;
};

#define MOUSE_EVENT_RELATIVE 0x1000

/* A mouse move (absolute: 0 to 65535 across the screen; relative with
 * MOUSE_EVENT_RELATIVE) or wheel amounts (x horizontal, y vertical, 120 a
 * notch). */
struct mouse_event {
	uint32_t flags;
	int32_t x;
	int32_t y;
};

/* Mouse button indexes. */
#define INJECT_BUTTON_LEFT 0
#define INJECT_BUTTON_MIDDLE 1
#define INJECT_BUTTON_RIGHT 2

/* What one sender holds on one desktop: its keys (by virtual-key code), its
 * modifier bits and its mouse buttons. A release of all lifts these and
 * nothing of another holder's; the plain calls below act for a holder of
 * the process's own. On the vmulti device, whose one report every holder
 * shares, a key, modifier or button stays down while any holder holds it:
 * the device counts its holders. Kept by the caller; all zero is nothing
 * held. */
#define INJECT_HELD_STREAM 0x01 /* pressed on the input stream path */
#define INJECT_HELD_VMULTI 0x02 /* in the vmulti report */
struct inject_holder {
	uint8_t keys[256]; /* INJECT_HELD_* by virtual-key code */
	uint8_t modifiers; /* HID modifier bits */
	uint8_t buttons;   /* left 0x01, right 0x02, middle 0x04 */
	/* When the vmulti device's keyboard and buttons were last emptied
	 * for every holder, as this holder last saw it (its holds from
	 * before are gone). */
	uint32_t keys_epoch;
	uint32_t buttons_epoch;
};

/* Connects the vmulti keyboard of device `id` (the stored id when id is 0
 * or less); true when connected. */
bool inject_keyboard_connect(int32_t id);
void inject_keyboard_disconnect(void);
/* Lifts the plain calls' keys, then empties the vmulti device's keyboard
 * for every holder. */
void inject_keyboard_release_all(void);
void inject_key(const struct key_event *event, bool release);
/* A whole keyboard report (modifier bits and six usages), vmulti only. */
void inject_keyboard_report(uint8_t modifiers, const uint8_t *usages);
void inject_keyboard_reconnect(void);

void inject_mouse_button(const struct mouse_event *event, uint32_t button, bool release);
void inject_mouse_move(const struct mouse_event *event);
/* A move kept inside the client area of `window` (an X window id; 0 none). */
void inject_mouse_move_in_window(const struct mouse_event *event, uint64_t window);
void inject_mouse_wheel(const struct mouse_event *event);
/* Lifts the plain calls' buttons; on vmulti every button of the device
 * goes up, for every holder. */
void inject_mouse_release_buttons(void);

/* The same for a holder's own keys and buttons, on the calling thread's
 * desktop. The holder follows what the display (or the vmulti device) took:
 * a press or release it refused leaves the holder as it was. A release of
 * what the holder does not hold lifts nothing that another holder holds on
 * the vmulti device. */
void inject_key_held(struct inject_holder *holder, const struct key_event *event, bool release);
void inject_mouse_button_held(struct inject_holder *holder, const struct mouse_event *event,
			      uint32_t button, bool release);
/* Lifts the holder's keys (and modifiers); with `buttons`, its mouse buttons
 * too. A display too far behind takes these releases behind its backlog;
 * on vmulti, what the device refused goes up with the next report it takes.
 * What it held is forgotten even where a release went nowhere. */
void inject_release_held(struct inject_holder *holder, bool buttons);
/* Forgets what the holder holds on a desktop that has gone (nothing is sent
 * there); what it holds on the vmulti device, which every desktop shares,
 * is released there as by inject_release_held. */
void inject_holder_forget(struct inject_holder *holder);
/* Whether the holder holds anything. */
bool inject_holder_holds(const struct inject_holder *holder);
/* Makes the plain calls of the calling thread act for `holder` for the
 * life of the scope (one message: what the mapping profile presses is its
 * sender's), and puts back the one before at its end. */
class inject_holder_scope {
public:
	explicit inject_holder_scope(struct inject_holder *holder);
	~inject_holder_scope();
	inject_holder_scope(const inject_holder_scope &) = delete;
	inject_holder_scope &operator=(const inject_holder_scope &) = delete;

private:
	struct inject_holder *before;
};

/* Disconnects and forgets every state, the device id included. Only for
 * tests. */
void inject_reset_for_test(void);
