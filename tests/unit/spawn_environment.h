// The environment for a process a test starts: this process's, with some
// variables set or left out. Made for the one child (posix_spawn's envp), so
// that the test never changes its own environment while the module's threads
// read it (setenv beside getenv is a data race in glibc).
#pragma once

#include <string.h>
#include <unistd.h> // environ
#include <string>
#include <vector>

struct spawn_environment {
	// `env` entries ("NAME=value") are set; a bare "NAME" leaves that
	// variable out.
	explicit spawn_environment(const std::vector<std::string> &env)
	{
		for (const std::string &v : env)
			if (v.find('=') != std::string::npos)
				vars.push_back(v);
		for (char **e = environ; *e; e++) {
			std::string name = std::string(*e).substr(0, strcspn(*e, "="));
			bool replaced = false;
			for (const std::string &v : env)
				replaced |= v == name || v.compare(0, name.size() + 1, name + "=") == 0;
			if (!replaced)
				vars.push_back(*e);
		}
		for (std::string &v : vars)
			pointers.push_back(v.data());
		pointers.push_back(nullptr);
	}
	spawn_environment(const spawn_environment &) = delete;
	spawn_environment &operator=(const spawn_environment &) = delete;
	// For posix_spawn; valid while this object lives.
	char **envp() { return pointers.data(); }

private:
	std::vector<std::string> vars;
	std::vector<char *> pointers;
};
