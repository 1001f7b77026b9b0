/* A case whose environment is missing. Without root it is skipped: the
 * README names that reason, and a normal user cannot make namespaces or
 * destroy sockets. As root (as the test command runs) everything it needs
 * should be there, so a missing piece is a failure that says what it is. */
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>

#define TOLVA_MISSING_ENVIRONMENT(what)                                   \
	do {                                                              \
		if (geteuid() != 0)                                       \
			GTEST_SKIP() << "needs root: " << (what);         \
		FAIL() << "missing although running as root: " << (what); \
	} while (0)

// Whether this process runs in the PID namespace that tests/sealed.sh made
// for the suite (as scripts/test.sh runs it as root), where no process of
// the machine can be seen, ended or signalled.
inline bool tolva_processes_sealed()
{
	const char *sealed = getenv("TOLVA_SEALED_PIDNS");
	char mine[64];
	ssize_t n = readlink("/proc/self/ns/pid", mine, sizeof mine);
	return sealed && n > 0 && std::string(mine, (size_t)n) == sealed;
}

// For a case whose lock-down acts on the user's processes (secure mode ends
// the user's browsers, wherever they run): it runs only sealed.
#define TOLVA_NEEDS_SEALED_PROCESSES()                                                    \
	do {                                                                              \
		if (!tolva_processes_sealed())                                            \
			TOLVA_MISSING_ENVIRONMENT(                                        \
				"the suite's own PID namespace (tests/sealed.sh), where the " \
				"lock-down cannot reach the machine's processes");            \
	} while (0)
