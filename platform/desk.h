/* desk: desktops. A desktop is an X display: "default" is the display this
 * process was started on ($DISPLAY when first asked), any other desktop (the
 * private desktop "brivak", say) is an X server this process created with
 * desk_create, or an X display made known with desk_define. A program
 * started on a desktop gets that display as its DISPLAY.
 *
 * One desktop is the input desktop (the one shown and given the input). Like
 * a session's input desktop it is seen by every process on the default
 * display: while another desktop is the input desktop, the switching process
 * owns the selection "_TOLVA_INPUT_DESKTOP" there and its owner window's
 * property of that name holds the display; a process that ends gives it up
 * with its connection. Each thread has a current desktop that `win` and
 * `input` act on when they are given no display. Results carry Windows error
 * values. */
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
/* Creates the desktop: starts a private X server (Xvfb, found in PATH) with
 * one screen of the default display's size, owned by this process, and
 * makes it the desktop's display. The server accepts only clients with its
 * X authority cookie: this process and the programs started on it (plat
 * xauth). True when the desktop exists already; false with *error set when
 * the default display or the server cannot be had. The server ends with
 * desk_close, desk_close_all or this process (it is started with -terminate
 * and this process holds a connection to it, so it also ends once this
 * process and every program on it are gone). */
bool desk_create(const std::string &name, uint32_t *error = nullptr);
/* Closes a desktop this process created: its X server ends and the desktop
 * is forgotten. A desktop made known with desk_define stays. When it was the
 * input desktop, the default desktop takes that place. */
void desk_close(const std::string &name);
/* The desktop's X server still runs: for a desktop this process created,
 * the server has not ended and our connection to it holds; for another, its
 * display answers. */
bool desk_alive(const std::string &name);
/* Closes every desktop this process created. */
void desk_close_all();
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
 * cannot be had, or when another desktop than the default one could not be
 * published on the default display. */
bool desk_switch(const std::string &name, uint32_t *error = nullptr);
/* The input desktop of this process ("default" until the first switch). */
std::string desk_input();
/* The X display of the input desktop as every process on the default
 * display sees it: the display the switching process published, else the
 * default desktop's display; empty without a default display. */
std::string desk_input_display();
/* The same, with the publication it came from: every switch to a desktop
 * other than the default one is a publication of its own (a number that is
 * never 0); 0 while the default desktop is the input desktop. */
std::string desk_input_display(uint64_t *publication);

/* What the pictures of the input desktop show. The process that renders the
 * input desktop (the host application) tells, once per publication, the
 * due time (os_gettime_ns: CLOCK_MONOTONIC) of the first frame of its
 * output, whatever it shows, rendered only from that desktop and handed on,
 * so that every frame handed on with that due time or a later one shows
 * that desktop only; the switching process reads it back. False when the
 * publication is no longer the input desktop's. */
bool desk_input_shown(uint64_t publication, uint64_t due_ns);
/* The switching process's side: the due time told for its last switch to a
 * desktop other than the default one, as far as this process has read it;
 * 0 until then, and while the default desktop is the input desktop. Never
 * waits on X (the media path asks it): a thread of the desk layer, with a
 * connection of its own, reads the word once the X server notifies that
 * the capture told it. */
uint64_t desk_input_shown_since();
/* The same, read from the X server now when it was not read yet: a round
 * trip, which a grabbed server keeps waiting. Not for the media path. */
uint64_t desk_input_shown_read();

/* The switching process's side: its last switch to a desktop other than
 * the default one is still what every process on the default display sees
 * (its publication holds the selection, and the connection that holds it
 * is open). False once that is lost, and while the default desktop is the
 * input desktop; a lost publication comes back only with a new switch.
 * Never waits on X: it reads what the server sent already, so a loss is
 * known here once the server has told it. */
bool desk_input_held();

/* Opens the input desktop; false with *error set while input is locked. */
bool desk_open_input(uint32_t *error = nullptr);
/* Makes desk_open_input fail with `error` (0 ends that); for tests. */
void desk_set_input_failure(uint32_t error);

/* The calling thread's desktop, which `win` and `input` act on when given no
 * display: empty (the process's own display) for a thread attached to none;
 * a desktop that is gone, or PLAT_NO_DESKTOP, gives them no display at all.
 * Threads that act for a player set it for one message at a time with a
 * desk_thread_scope, so that nothing of one message's desktop reaches the
 * next message the thread handles. */
#define PLAT_NO_DESKTOP "(none)"
void desk_set_thread(const std::string &name);
std::string desk_thread();
/* The display of the calling thread's desktop; empty when it has none. */
std::string desk_thread_display();
/* Where the calling thread acts: *display the display of its desktop, empty
 * for a thread attached to none (the process's own display); false when it
 * is attached to a desktop that is gone, or to PLAT_NO_DESKTOP. */
bool desk_thread_target(std::string *display);

/* Sets the calling thread's desktop for the life of the scope and puts back
 * the one it had before at its end. */
class desk_thread_scope {
public:
	explicit desk_thread_scope(const std::string &name) : before(desk_thread())
	{
		desk_set_thread(name);
	}
	/* Keeps the thread's desktop; whatever the scope sets goes at its end. */
	desk_thread_scope() : before(desk_thread()) {}
	~desk_thread_scope() { desk_set_thread(before); }
	desk_thread_scope(const desk_thread_scope &) = delete;
	desk_thread_scope &operator=(const desk_thread_scope &) = delete;

private:
	std::string before;
};

} // namespace plat
