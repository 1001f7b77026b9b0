// Helpers of tests that look at processes and time-limited guests.
#pragma once

#include "paired_hosts.h"
#include "proc.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

// The running processes of the program at `path`.
inline std::vector<uint32_t> running(const std::string &path)
{
	std::vector<uint32_t> pids;
	for (const plat::proc_entry &e : plat::proc_snapshot())
		if (e.image_path == path && !e.zombie)
			pids.push_back(e.pid);
	return pids;
}

// A time-limited guest of the first player whose service token is `token`.
inline void add_guest(const char *token)
{
	paired_host e;
	memset(&e, 0, sizeof e);
	snprintf(e.uuid, sizeof e.uuid, "uuid-%s", token);
	snprintf(e.name, sizeof e.name, "%s", token);
	e.add_time = paired_hosts_now();
	e.duration = 3600;
	ASSERT_TRUE(paired_host_add(&e, false));
}

// The error reports sent for that guest; -1 when it is unknown.
inline int error_reports(const char *token)
{
	paired_host e;
	std::string uuid = std::string("uuid-") + token;
	return paired_host_find(uuid.c_str(), &e) != 0 ? (int)e.error_reports : -1;
}
