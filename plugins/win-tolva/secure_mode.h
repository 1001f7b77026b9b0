/* Secure mode and the private desktop while a time-limited guest plays. */
#pragma once

#include <stdbool.h>

bool is_secure_mode(void);
void enter_secure_mode(void);
void attach_thread_to_active_desktop(void);
/* Switches to the default (0) or the private (1) desktop; false when that
 * desktop is already active or the switch fails. */
bool switch_desktop(int index);
/* The private desktop is the one last switched to. */
bool private_desktop_active(void);
/* One pass over the windows of both desktops. */
void hide_windows(void);
