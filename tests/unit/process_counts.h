// What this process holds, read from /proc: threads, descriptors, memory.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <set>
#include <string>

// The names of the entries of a /proc folder, such as "/proc/self/task" or
// "/proc/self/fd".
inline std::set<std::string> proc_names(const char *folder)
{
	std::set<std::string> names;
	if (DIR *d = opendir(folder)) {
		while (dirent *e = readdir(d))
			if (e->d_name[0] != '.')
				names.insert(e->d_name);
		closedir(d);
	}
	return names;
}

// How many there are.
inline size_t proc_entries(const char *folder)
{
	return proc_names(folder).size();
}

// A line of /proc/self/status in KiB: "VmRSS:" now, "VmHWM:" its peak
// since proc_reset_peak().
inline long proc_resident_kib(const char *field = "VmRSS:")
{
	std::ifstream status("/proc/self/status");
	for (std::string line; std::getline(status, line);)
		if (line.rfind(field, 0) == 0)
			return atol(line.c_str() + strlen(field));
	return 0;
}

inline void proc_reset_peak()
{
	std::ofstream("/proc/self/clear_refs") << "5";
}
