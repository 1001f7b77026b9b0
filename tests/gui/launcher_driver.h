// Driving the real launcher window under Xvfb from a test: xdotool finds,
// clicks and types, ffmpeg's x11grab takes pictures of the screen, and a
// copy of the launcher's window in this process (never mapped) tells where
// a button of the real one is.
#pragma once

#include "brivak_launcher_basic.h"
#include "center_window.h"
#include "welcome_page.h"

#include <QApplication>
#include <QPushButton>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <vector>

namespace launcher_driver {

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

// The largest visible window titled `name`, or 0.
inline unsigned long main_window(const std::string &name, rect *out = nullptr)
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
	return best_r.w >= 200 ? best : 0;
}

inline void click(int x, int y)
{
	run_text("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
}

inline void key(const std::string &name)
{
	run_text("xdotool key " + name);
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

// Distinct colours, up to `cap`.
inline size_t distinct_colours(const std::vector<uint8_t> &rgb, size_t cap = 64)
{
	std::vector<uint32_t> seen;
	for (size_t i = 0; i + 2 < rgb.size() && seen.size() < cap; i += 3) {
		uint32_t c = rgb[i] << 16 | rgb[i + 1] << 8 | rgb[i + 2];
		bool known = false;
		for (uint32_t s : seen)
			known |= s == c;
		if (!known)
			seen.push_back(c);
	}
	return seen.size();
}

// Where the centre of a button of the welcome page lies in a launcher window
// of that size (the same code laid out in this process).
inline QPoint button_offset(int width, int height, QPushButton *(WelcomePage::*button)() const)
{
	BrivakLauncherBasic copy;
	copy.setAttribute(Qt::WA_DontShowOnScreen);
	copy.show();
	copy.resize(width, height);
	QApplication::processEvents();
	QPushButton *b = (copy.getCenterWindow()->getWelcomePage()->*button)();
	QPoint at = b->mapTo(&copy, b->rect().center());
	copy.hide();
	return at;
}

inline QPoint launch_now_offset(int width, int height)
{
	return button_offset(width, height, &WelcomePage::getLaunchNowButton);
}

} // namespace launcher_driver
