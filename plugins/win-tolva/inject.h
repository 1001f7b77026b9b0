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

/* Connects the vmulti keyboard of device `id` (the stored id when id is 0
 * or less); true when connected. */
bool inject_keyboard_connect(int32_t id);
void inject_keyboard_disconnect(void);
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
void inject_mouse_release_buttons(void);

/* Disconnects and forgets every state, the device id included. Only for
 * tests. */
void inject_reset_for_test(void);
