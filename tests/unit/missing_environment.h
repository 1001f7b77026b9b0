/* A case whose environment is missing. Without root it is skipped: the
 * README names that reason, and a normal user cannot make namespaces or
 * destroy sockets. As root (as the test command runs) everything it needs
 * should be there, so a missing piece is a failure that says what it is. */
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#define TOLVA_MISSING_ENVIRONMENT(what)                                   \
	do {                                                              \
		if (geteuid() != 0)                                       \
			GTEST_SKIP() << "needs root: " << (what);         \
		FAIL() << "missing although running as root: " << (what); \
	} while (0)
