// A bench's measurement in a child process of its own: runs this program with
// the given arguments and takes the figures of the "RESULT ..." line it
// prints. The child's stderr is dropped unless TOLVA_BENCH_VERBOSE is set.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

// The figures after "RESULT " (to the end of that line), "" when the child
// failed or printed none.
inline std::string bench_child_result(const char *self, std::vector<std::string> args)
{
	int fds[2];
	if (pipe(fds) != 0)
		return "";
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
	posix_spawn_file_actions_addclose(&fa, fds[0]);
	if (!getenv("TOLVA_BENCH_VERBOSE"))
		posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
	std::vector<char *> argv{(char *)self};
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	pid_t pid;
	int err = posix_spawn(&pid, self, &fa, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&fa);
	close(fds[1]);
	std::string out;
	char buf[256];
	ssize_t r;
	while (err == 0 && (r = read(fds[0], buf, sizeof buf)) > 0)
		out.append(buf, (size_t)r);
	close(fds[0]);
	int status = 0;
	if (err == 0)
		waitpid(pid, &status, 0);
	size_t at = out.find("RESULT ");
	if (err != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos)
		return "";
	return out.substr(at + 7, out.find('\n', at) - at - 7);
}
