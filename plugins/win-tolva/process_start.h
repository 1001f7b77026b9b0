/* Starting programs on a desktop, and the pieces of their command lines. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string>
#include <vector>

/* The name of the private desktop. */
#define PRIVATE_DESKTOP_NAME "brivak"

/* Starts a program with the working folder, on the private desktop when
 * `private_desktop` is set, else on the owner's desktop (the default
 * desktop's display), whatever desktop the calling thread acts on. The
 * program is `application` when given, else the first argument of
 * `command_line`; the arguments are those of `command_line` split as Windows
 * does (just the program when there is none). Returns the new process id, or
 * 0 (logged) when the start fails. No shell is involved. */
uint32_t create_process_on_desktop(const char *application, const char *command_line,
				   const char *work_dir, bool private_desktop);
/* The same with the arguments already split; argv[0] is the program. */
uint32_t create_process_argv(const std::vector<std::string> &argv, const char *work_dir,
			     bool private_desktop);

/* Starts the command line on the owner's desktop, directly as
 * create_process_on_desktop does, but the program leads a session of its
 * own, so that it can be ended with everything it starts
 * (plat::proc_end_session). */
uint32_t create_process_session(const char *command_line, const char *work_dir);

/* Copies the first argument of the command line; false when there is none or
 * when it does not fit in `size` bytes with its terminating zero (it is never
 * cut). */
bool command_line_first_arg(const char *command_line, char *out, size_t size);

/* The folder of this program's executable ("" when unknown). */
std::string host_app_folder(void);
