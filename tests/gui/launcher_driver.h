// Driving the real launcher window under Xvfb from a test: x_driver's
// windows, input and screen pictures, and a copy of the launcher's window in this
// process (never mapped) that tells where a button of the real one is.
#pragma once

#include "brivak_launcher_basic.h"
#include "center_window.h"
#include "welcome_page.h"
#include "x_driver.h"

#include <QApplication>
#include <QPushButton>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <vector>

namespace launcher_driver {

using namespace x_driver;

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
