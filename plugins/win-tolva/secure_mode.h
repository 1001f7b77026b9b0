/* Secure mode and the private desktop while a time-limited guest plays. */
#pragma once

#include <stdbool.h>
#include <string>

bool is_secure_mode(void);
/* Locks the host down for a time-limited guest: the private desktop
 * switched to, task bar hidden, other programs' windows hidden or closed.
 * Does nothing in secure mode while the private desktop is the input
 * desktop; makes a new private desktop when the last one was lost. When the
 * private desktop cannot be had, nothing is locked down, the guests' visits
 * are ended and reported to the service ("desktop_lock"), and the answer is
 * false; for 30 s after that (or until the session's clean-up) a guest is
 * refused so at once, without a new try. */
bool enter_secure_mode(void);
/* Back to the default desktop; the task bar shows again. */
void leave_secure_mode(void);
/* Attaches the calling thread to the desktop last switched to. */
void attach_thread_to_active_desktop(void);
/* The desktop a guest acts on: in secure mode with the private desktop as
 * the input desktop, its name; false (and empty) otherwise: a guest's input
 * then goes nowhere. */
bool guest_desktop_get(std::string *name);
/* Switches to the default (0) or the private (1) desktop; false when that
 * desktop is already active or the switch fails. */
bool switch_desktop(int index);
/* The private desktop is the one last switched to. */
bool private_desktop_active(void);
/* One pass over the windows of both desktops. */
void hide_windows(void);
/* Reports "desktop_lock" to the time-limited guests while the input desktop
 * cannot be opened. */
void desktop_lock_check(void);
/* The kept desktops' names; false when the desktop cannot be had. */
bool default_desktop_get(std::string *name);
bool private_desktop_get(std::string *name);
/* At the session's end: leaves secure mode and forgets both desktops (and
 * a refusal's back-off). */
void secure_mode_session_cleanup(void);
/* When the module goes: the watch thread (started by the first
 * enter_secure_mode) stops and is joined; none starts after. */
void secure_mode_stop_watch(void);
/* When the module is loaded (again): the next enter_secure_mode starts the
 * watch thread. */
void secure_mode_resume_watch(void);
