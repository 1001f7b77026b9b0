/* input_xtest: the X display backend of input (inside input only). */
#pragma once

#include "input.h"

namespace plat {

uint32_t input_xtest_send(const input_record *records, uint32_t count, uint32_t *error);
uint32_t input_xtest_send_release(const input_record *records, uint32_t count,
				  uint32_t *error);
bool input_xtest_flush(void);
bool input_xtest_cursor_pos(int32_t *x, int32_t *y);
bool input_xtest_screen_size(int32_t *width, int32_t *height);
bool input_xtest_window_client_rect(uint64_t window, input_rect *rect);

} // namespace plat
