/* process_start: programs started directly, never through a shell. */
#include "process_start.h"

#include "cmdline.h"
#include "desk.h"
#include "proc.h"

#include <obs-module.h>

#include <string.h>

uint32_t create_process_argv(const std::vector<std::string> &argv, const char *work_dir,
			     bool private_desktop)
{
	// An empty argv or an empty program name returns 0 without a log line, unlike a start that
	// fails.
	if (argv.empty() || argv[0].empty())
		return 0;
	int err = 0;
	std::string dir = work_dir ? work_dir : "";
	/* The owner's desktop unless the private one is asked for, whatever
	 * desktop the calling thread acts on. */
	uint32_t pid;
	if (private_desktop) {
		// Both spawn calls report failure as pid 0 with an errno value in err, which the warning
		// below turns into text with strerror.
		pid = plat::desk_spawn(PRIVATE_DESKTOP_NAME, argv, dir, &err);
	} else {
		std::string display;
		plat::desk_display(PLAT_DEFAULT_DESKTOP, &display);
		pid = plat::proc_spawn(argv, dir, display, &err);
	}
	if (pid == 0)
		blog(LOG_WARNING, "create_process %s fail %d (%s)", argv[0].c_str(), err,
		     strerror(err));
	return pid;
}

uint32_t create_process_on_desktop(const char *application, const char *command_line,
				   const char *work_dir, bool private_desktop)
{
	std::vector<std::string> argv;
	if (command_line && *command_line)
		argv = plat::cmdline_split(command_line);
	// application replaces only the program and keeps the rest: "/bin/g" with the command line
	// "old -x" gives {"/bin/g", "-x"}, and with no command line just {"/bin/g"}.
	if (application && *application) {
		if (argv.empty())
			argv.push_back(application);
		else
			argv[0] = application;
	}
	return create_process_argv(argv, work_dir, private_desktop);
}

uint32_t create_process_session(const char *command_line, const char *work_dir)
{
	std::vector<std::string> argv;
	if (command_line && *command_line)
		argv = plat::cmdline_split(command_line);
	if (argv.empty() || argv[0].empty())
		return 0;
	/* The owner's desktop, whatever desktop the calling thread acts on. */
	int err = 0;
	std::string display;
	plat::desk_display(PLAT_DEFAULT_DESKTOP, &display);
	// The working folder defaults to "" when none is given, as in create_process_argv.
	uint32_t pid = plat::proc_spawn_session(argv, work_dir ? work_dir : "", display, &err);
	if (pid == 0)
		blog(LOG_WARNING, "create_process %s fail %d (%s)", argv[0].c_str(), err,
		     strerror(err));
	return pid;
}

bool command_line_first_arg(const char *command_line, char *out, size_t size)
{
	std::string first;
	if (!command_line || !plat::cmdline_first_arg(command_line, &first))
		return false;
	// The argument must fit together with its terminating zero: an 8-byte argument needs a size of
	// at least 9, and the memcpy copies that zero too.
	if (first.size() >= size)
		return false;
	memcpy(out, first.c_str(), first.size() + 1);
	return true;
}

std::string host_app_folder(void)
{
	std::string exe = plat::proc_self_exe();
	size_t slash = exe.rfind('/');
	// Everything before the last '/' is kept: "/usr/bin/obs" gives "/usr/bin", and a path without
	// any '/' (or an empty one) gives "".
	return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}
