/*
 * Changes environment variables under one mutex, calling setenv or unsetenv only when the value
 * would differ.
 */
#include "nice_env.h"

#include <mutex>
#include <stdlib.h>
#include <string.h>

static std::mutex nice_env_mutex;

void nice_env_set(const char *name, const char *value)
{
	std::lock_guard<std::mutex> lock(nice_env_mutex);
	const char *current = getenv(name);
	if (!value) {
		if (current)
			unsetenv(name);
		return;
	}
	if (!current || strcmp(current, value) != 0)
		setenv(name, value, 1);
}
