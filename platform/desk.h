/* desk: desktops. A desktop is an X display: "default" is the display this
 * process was started on ($DISPLAY when first asked), any other desktop (the
 * private desktop "brivak", say) is an X display made known with
 * desk_define. A program started on a desktop gets that display as its
 * DISPLAY. */
#pragma once

#include <stdint.h>
#include <string>
#include <vector>

namespace plat {

#define PLAT_DEFAULT_DESKTOP "default"

/* Makes `display` the X display of the desktop `name`; an empty display
 * forgets the desktop. */
void desk_define(const std::string &name, const std::string &display);
/* The X display of the desktop; false when the desktop is unknown. */
bool desk_display(const std::string &name, std::string *display);
/* Starts the program on the desktop (see proc_spawn); 0 when the desktop is
 * unknown (errno_out ENOENT) or the start fails. */
uint32_t desk_spawn(const std::string &name, const std::vector<std::string> &argv,
		    const std::string &work_dir, int *errno_out = nullptr);

} // namespace plat
