// A process started by a test with posix_spawn: its standard output can be
// read, and its exit status waited for. Killed when the object goes.
#pragma once

#include "spawn_environment.h"
#include "test_wait.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// A process started here, so the test can read its exit status.
struct child {
	pid_t pid = 0;
	FILE *out = nullptr;
	// Started as the leader of a process group of its own, as a terminal
	// starts a command.
	bool own_group = false;
	// When set, its standard error goes to this file (made anew).
	std::string error_file;
	// `env` entries ("NAME=value") are added to this process's environment;
	// a bare "NAME" leaves that variable out.
	bool start(const std::vector<std::string> &argv, const std::string &cwd, bool capture,
		   const std::vector<std::string> &env = {})
	{
		spawn_environment envp(env);
		int fds[2] = {-1, -1};
		if (capture && pipe(fds) != 0)
			return false;
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		if (capture) {
			posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
			posix_spawn_file_actions_addclose(&fa, fds[0]);
		}
		if (!error_file.empty())
			posix_spawn_file_actions_addopen(&fa, 2, error_file.c_str(),
							 O_WRONLY | O_CREAT | O_TRUNC, 0600);
		posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
		std::vector<char *> args;
		for (const std::string &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		posix_spawnattr_t attr;
		posix_spawnattr_init(&attr);
		if (own_group) {
			posix_spawnattr_setpgroup(&attr, 0);
			posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
		}
		int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.envp());
		posix_spawnattr_destroy(&attr);
		posix_spawn_file_actions_destroy(&fa);
		if (capture) {
			close(fds[1]);
			out = fdopen(fds[0], "r");
		}
		return rc == 0;
	}
	// The exit code, or -1 when it did not end in time (then it is killed).
	int wait_exit(int seconds)
	{
		int status = 0;
		bool ended = child_ended(pid, seconds, &status);
		pid = 0;
		return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}
	// Asks it to end (SIGTERM) and waits; the exit code as wait_exit.
	int terminate(int seconds)
	{
		if (pid <= 0)
			return -1;
		kill(pid, SIGTERM);
		return wait_exit(seconds);
	}
	~child()
	{
		if (pid > 0) {
			kill(own_group ? -pid : pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
		if (out)
			fclose(out);
	}
};

