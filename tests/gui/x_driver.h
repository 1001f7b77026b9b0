// Driving a real program's windows under Xvfb from a test: the program
// started as a child with its own environment, xdotool to find windows,
// click, focus and type.
#pragma once

#include "../unit/child_process.h"
#include "../unit/test_wait.h"

#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace x_driver {

struct rect {
	int x = 0, y = 0, w = 0, h = 0;
};

inline std::string run_text(const std::string &command)
{
	std::string out;
	FILE *p = popen(command.c_str(), "r");
	if (!p)
		return out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, p)) > 0)
		out.append(buf, n);
	pclose(p);
	return out;
}

// Visible windows whose title contains `name` (xdotool's pattern).
inline std::vector<unsigned long> find_windows(const std::string &name)
{
	std::vector<unsigned long> ids;
	std::string out = run_text("xdotool search --onlyvisible --name '" + name + "' 2>/dev/null");
	for (size_t at = 0; at < out.size();) {
		size_t end = out.find('\n', at);
		if (end == std::string::npos)
			end = out.size();
		if (end > at)
			ids.push_back(strtoul(out.substr(at, end - at).c_str(), nullptr, 10));
		at = end + 1;
	}
	return ids;
}

inline rect geometry(unsigned long window)
{
	rect r;
	std::string out = run_text("xdotool getwindowgeometry --shell " + std::to_string(window));
	auto value = [&](const char *key) {
		size_t at = out.find(std::string(key) + "=");
		return at == std::string::npos ? 0 : atoi(out.c_str() + at + strlen(key) + 1);
	};
	r.x = value("X");
	r.y = value("Y");
	r.w = value("WIDTH");
	r.h = value("HEIGHT");
	return r;
}

// The largest visible window titled `name` at least `min_width` wide, or 0.
inline unsigned long main_window(const std::string &name, rect *out = nullptr, int min_width = 200)
{
	unsigned long best = 0;
	rect best_r;
	for (unsigned long w : find_windows(name)) {
		rect r = geometry(w);
		if (r.w * r.h > best_r.w * best_r.h) {
			best = w;
			best_r = r;
		}
	}
	if (out)
		*out = best_r;
	return best_r.w >= min_width ? best : 0;
}

inline void click(int x, int y, const std::string &modifier = "")
{
	std::string at = "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y);
	if (modifier.empty())
		run_text(at + " click 1");
	else
		run_text(at + " keydown " + modifier + " click 1 keyup " + modifier);
}

inline void key(const std::string &name)
{
	run_text("xdotool key " + name);
}

// Gives the window the keyboard and types `text` (plain characters) into it.
inline void type_into(unsigned long window, const std::string &text)
{
	run_text("xdotool windowfocus --sync " + std::to_string(window));
	if (!text.empty())
		run_text("xdotool type --delay 20 '" + text + "'");
}

// RGB pixels of a screen area, clipped to the screen; empty on failure.
inline std::vector<uint8_t> grab(rect r)
{
	int sw = 0, sh = 0;
	sscanf(run_text("xdotool getdisplaygeometry").c_str(), "%d %d", &sw, &sh);
	if (r.x < 0) { r.w += r.x; r.x = 0; }
	if (r.y < 0) { r.h += r.y; r.y = 0; }
	if (r.x + r.w > sw) r.w = sw - r.x;
	if (r.y + r.h > sh) r.h = sh - r.y;
	if (r.w <= 0 || r.h <= 0)
		return {};
	char cmd[512];
	snprintf(cmd, sizeof cmd,
		 "ffmpeg -loglevel error -f x11grab -video_size %dx%d -i '%s+%d,%d' -frames:v 1 "
		 "-f rawvideo -pix_fmt rgb24 - 2>/dev/null",
		 r.w, r.h, getenv("DISPLAY"), r.x, r.y);
	std::string raw = run_text(cmd);
	if (raw.size() != (size_t)r.w * r.h * 3)
		return {};
	return std::vector<uint8_t>(raw.begin(), raw.end());
}

// Pixels of exactly this colour.
inline size_t count_colour(const std::vector<uint8_t> &rgb, uint8_t r, uint8_t g, uint8_t b)
{
	size_t n = 0;
	for (size_t i = 0; i + 2 < rgb.size(); i += 3)
		n += rgb[i] == r && rgb[i + 1] == g && rgb[i + 2] == b;
	return n;
}

using child = ::child;

} // namespace x_driver
