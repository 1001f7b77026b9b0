// What tests of a program in a session of its own (a hook) look at: what of
// the session still runs, the pids its scripts wrote down, and whether a
// shell already runs its foreground child.
#pragma once

#include "proc.h"

#include <stdint.h>

#include <filesystem>
#include <fstream>
#include <vector>

// The processes of the session (its id is its leader's pid) that have not
// ended.
inline std::vector<uint32_t> session_left(uint32_t sid)
{
	std::vector<uint32_t> left;
	for (const plat::proc_entry &e : plat::proc_snapshot())
		if (e.sid == sid && !e.zombie)
			left.push_back(e.pid);
	return left;
}

// The pid a script wrote to that file; 0 until it has.
inline uint32_t recorded_pid(const std::filesystem::path &file)
{
	uint32_t pid = 0;
	std::ifstream(file) >> pid;
	return pid;
}

// Whether the shell's foreground child runs its program (sleep): a TERM
// that came between the fork and the exec would be taken by the shell's
// handler in the child, and the shell would wait on that child for good
// instead of running its trap.
inline bool runs_foreground_sleep(uint32_t shell, uint32_t other_child)
{
	for (const plat::proc_entry &e : plat::proc_snapshot())
		if (e.ppid == shell && e.pid != other_child && e.image_name == "sleep" && !e.zombie)
			return true;
	return false;
}
