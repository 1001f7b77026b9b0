// A second X server for a test's lifetime (the first is the test's own
// $DISPLAY): Xvfb picks a free display number and tells it on a pipe.
#pragma once

#include "../unit/test_wait.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

class xvfb_display {
public:
	// `without`: an extension the server leaves out ("XTEST", say).
	explicit xvfb_display(const char *screen = "640x480x24", const char *without = nullptr)
	{
		int fds[2];
		if (pipe2(fds, O_CLOEXEC) != 0)
			return;
		pid = fork();
		if (pid == 0) {
			fcntl(fds[1], F_SETFD, 0);
			std::string fd = std::to_string(fds[1]);
			int devnull = open("/dev/null", O_WRONLY);
			dup2(devnull, 1);
			dup2(devnull, 2);
			const char *argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen,
					      "-nolisten", "tcp", "-noreset", without ? "-extension" : nullptr,
					      without, nullptr};
			execvp("Xvfb", (char *const *)argv);
			_exit(127);
		}
		close(fds[1]);
		/* Xvfb writes the number and the newline apart, and ends when the
		 * newline finds the pipe closed: read up to the newline, for up to
		 * 60 s. */
		char buf[32] = {};
		size_t got = 0;
		while (pid > 0 && got < sizeof buf - 1 && !strchr(buf, '\n')) {
			pollfd p = {fds[0], POLLIN, 0};
			if (poll(&p, 1, 60000) != 1) {
				fprintf(stderr, "Xvfb told no display number in 60 s\n");
				break;
			}
			ssize_t n = read(fds[0], buf + got, sizeof buf - 1 - got);
			if (n <= 0)
				break;
			got += (size_t)n;
		}
		close(fds[0]);
		if (strchr(buf, '\n'))
			name = ":" + std::to_string(atoi(buf));
	}
	~xvfb_display()
	{
		if (pid > 0) {
			kill(pid, SIGTERM);
			if (!child_ended(pid, 20))
				fprintf(stderr, "Xvfb did not end on SIGTERM in 20 s, killed\n");
		}
	}
	xvfb_display(const xvfb_display &) = delete;
	xvfb_display &operator=(const xvfb_display &) = delete;

	std::string name; // ":N", empty when Xvfb did not start
private:
	pid_t pid = -1;
};
