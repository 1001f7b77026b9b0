/* input: the choice of backend, and the recorder. */
#include "input.h"
#include "input_xtest.h"

#include "desk.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace plat {

namespace {

std::atomic<bool> use_recorder{false};
std::mutex lock;
std::vector<recorded_input> recorded;
uint32_t fail_error;
int fail_times;
int32_t screen_w = 1280, screen_h = 720;
int32_t cursor_x, cursor_y;
std::map<uint64_t, input_rect> windows;

/* Moves the recorder's pointer as the records would move the real one. */
void follow_locked(const input_record &r)
{
	if (r.type != INPUT_MOUSE || !(r.mouse_flags & INPUT_MOUSE_MOVE))
		return;
	if (r.mouse_flags & INPUT_MOUSE_ABSOLUTE) {
		cursor_x = (int32_t)(((int64_t)r.dx * screen_w + 32768) >> 16);
		cursor_y = (int32_t)(((int64_t)r.dy * screen_h + 32768) >> 16);
	} else {
		cursor_x += r.dx;
		cursor_y += r.dy;
	}
	cursor_x = std::clamp(cursor_x, 0, screen_w - 1);
	cursor_y = std::clamp(cursor_y, 0, screen_h - 1);
}

/* The recorder takes the records; a display too far behind is one that
 * fails with INPUT_ERROR_BUSY, which releases pass (`releases`). */
uint32_t record(const input_record *records, uint32_t count, uint32_t *error, bool releases)
{
	std::string desktop = desk_thread();
	if (desktop == PLAT_NO_DESKTOP) {
		*error = INPUT_ERROR_NO_DESKTOP;
		return 0;
	}
	std::lock_guard<std::mutex> guard(lock);
	if (fail_times != 0) {
		if (fail_times > 0)
			fail_times--;
		if (!releases || fail_error != INPUT_ERROR_BUSY) {
			*error = fail_error;
			return 0;
		}
	}
	for (uint32_t i = 0; i < count; i++) {
		recorded.push_back({records[i], desktop});
		follow_locked(records[i]);
	}
	return count;
}

/* A key's or a button's release, nothing else. */
bool is_release(const input_record &r)
{
	if (r.type == INPUT_KEYBOARD)
		return r.key_flags == INPUT_KEY_UP;
	const uint32_t ups = INPUT_MOUSE_LEFT_UP | INPUT_MOUSE_RIGHT_UP | INPUT_MOUSE_MIDDLE_UP;
	return r.type == INPUT_MOUSE && r.mouse_flags && !(r.mouse_flags & ~ups);
}

} // namespace

uint32_t input_send(const input_record *records, uint32_t count, uint32_t *error)
{
	if (!use_recorder)
		return input_xtest_send(records, count, error);
	return record(records, count, error, false);
}

uint32_t input_send_release(const input_record *records, uint32_t count, uint32_t *error)
{
	uint32_t valid = 0;
	while (valid < count && is_release(records[valid]))
		valid++;
	if (valid == 0 && count > 0) {
		*error = INPUT_ERROR_INVALID_PARAMETER;
		return 0;
	}
	uint32_t taken = use_recorder ? record(records, valid, error, true)
				      : input_xtest_send_release(records, valid, error);
	if (taken == valid && valid < count)
		*error = INPUT_ERROR_INVALID_PARAMETER;
	return taken;
}

bool input_flush(void)
{
	if (!use_recorder)
		return input_xtest_flush();
	return desk_thread() != PLAT_NO_DESKTOP;
}

bool input_cursor_pos(int32_t *x, int32_t *y)
{
	if (!use_recorder)
		return input_xtest_cursor_pos(x, y);
	std::lock_guard<std::mutex> guard(lock);
	*x = cursor_x;
	*y = cursor_y;
	return true;
}

bool input_screen_size(int32_t *width, int32_t *height)
{
	if (!use_recorder)
		return input_xtest_screen_size(width, height);
	std::lock_guard<std::mutex> guard(lock);
	*width = screen_w;
	*height = screen_h;
	return true;
}

bool input_window_client_rect(uint64_t window, input_rect *rect)
{
	if (!use_recorder)
		return input_xtest_window_client_rect(window, rect);
	std::lock_guard<std::mutex> guard(lock);
	auto it = windows.find(window);
	if (it == windows.end())
		return false;
	*rect = it->second;
	return true;
}

void input_use_recorder(bool on)
{
	use_recorder = on;
}

std::vector<input_record> input_recorded(void)
{
	std::lock_guard<std::mutex> guard(lock);
	std::vector<input_record> records;
	for (const recorded_input &r : recorded)
		records.push_back(r.record);
	return records;
}

std::vector<recorded_input> input_recorded_where(void)
{
	std::lock_guard<std::mutex> guard(lock);
	return recorded;
}

void input_recorder_clear(void)
{
	std::lock_guard<std::mutex> guard(lock);
	recorded.clear();
}

void input_recorder_fail(uint32_t error, int times)
{
	std::lock_guard<std::mutex> guard(lock);
	fail_error = error;
	fail_times = times;
}

void input_recorder_set_screen(int32_t width, int32_t height)
{
	std::lock_guard<std::mutex> guard(lock);
	screen_w = width;
	screen_h = height;
}

void input_recorder_set_cursor(int32_t x, int32_t y)
{
	std::lock_guard<std::mutex> guard(lock);
	cursor_x = x;
	cursor_y = y;
}

void input_recorder_set_window(uint64_t window, const input_rect &rect)
{
	std::lock_guard<std::mutex> guard(lock);
	windows[window] = rect;
}

} // namespace plat
