/* desk: desktops. A desktop is an X display: "default" is the display this
 * process was started on ($DISPLAY when first asked), any other desktop (the
 * private desktop "brivak", say) is an X display made known with
 * desk_define. A program started on a desktop gets that display as its
 * DISPLAY.
 *
 * One desktop is the input desktop (the one shown and given the input); each
 * thread has a current desktop that `win` and `input` act on when they are
 * given no display. Results carry Windows error values. */
#pragma once

#include <stdint.h>
#include <string>
#include <vector>

namespace plat {

#define PLAT_DEFAULT_DESKTOP "default"

enum : uint32_t {
	DESK_ERROR_NOT_FOUND = 2,     /* no such desktop */
	DESK_ERROR_ACCESS_DENIED = 5, /* its display does not answer, or locked */
};

/* Makes `display` the X display of the desktop `name`; an empty display
 * forgets the desktop. */
void desk_define(const std::string &name, const std::string &display);
/* The X display of the desktop; false when the desktop is unknown. */
bool desk_display(const std::string &name, std::string *display);
/* Starts the program on the desktop (see proc_spawn); 0 when the desktop is
 * unknown (errno_out ENOENT) or the start fails. */
uint32_t desk_spawn(const std::string &name, const std::vector<std::string> &argv,
		    const std::string &work_dir, int *errno_out = nullptr);

/* The desktop is known and its display answers; false with *error set
 * otherwise. */
bool desk_open(const std::string &name, uint32_t *error = nullptr);
/* Makes an open desktop the input desktop; false with *error set when it
 * cannot be had. */
bool desk_switch(const std::string &name, uint32_t *error = nullptr);
/* The input desktop ("default" until the first switch). */
std::string desk_input();
/* Opens the input desktop; false with *error set while input is locked. */
bool desk_open_input(uint32_t *error = nullptr);
/* Makes desk_open_input fail with `error` (0 ends that); for tests. */
void desk_set_input_failure(uint32_t error);

/* The calling thread's desktop; empty (the process's own display) until the
 * thread is attached to one. */
void desk_set_thread(const std::string &name);
std::string desk_thread();
/* The display of the calling thread's desktop; empty when it has none. */
std::string desk_thread_display();

} // namespace plat
