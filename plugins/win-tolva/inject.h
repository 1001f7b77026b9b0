/* Keyboard and mouse injection through vmulti or the input fallback. */
#pragma once

#include "win.h"

#include <stdint.h>

/* One key of the player's keyboard. */
struct key_event {
	uint32_t reserved;
	uint64_t reserved2;
	uint32_t modifiers;
	uint32_t vk;
};

#define MOUSE_EVENT_RELATIVE 0x1000

/* A mouse move (absolute 0 to 65535 per axis, or relative), or wheel
 * amounts in units of 120 a notch. */
struct mouse_event {
	uint32_t flags;
	int32_t x;
	int32_t y;
};

bool inject_keyboard_connect(int32_t id);
void inject_keyboard_disconnect(void);
void inject_keyboard_release_all(void);
void inject_key(const struct key_event *event, bool release);
/* button: 0 left, 1 middle, 2 right. */
void inject_mouse_button(const struct mouse_event *event, uint32_t button, bool release);
void inject_mouse_move(const struct mouse_event *event);
void inject_mouse_move_in_window(const struct mouse_event *event, plat::win_id window);
void inject_mouse_wheel(const struct mouse_event *event);
void inject_mouse_release_buttons(void);
