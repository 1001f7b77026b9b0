/* Keyboard and mouse injection through vmulti or the input fallback. */
#pragma once

#include <stdint.h>

bool inject_keyboard_connect(int32_t id);
void inject_keyboard_disconnect(void);
