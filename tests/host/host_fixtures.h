// Helpers of tests that look at processes and time-limited guests.
#pragma once

#include "paired_hosts.h"
#include "proc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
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

// The private X servers this process started (Xvfb with an authority file).
inline std::vector<uint32_t> own_private_servers()
{
	std::vector<uint32_t> pids;
	for (const plat::proc_entry &e : plat::proc_snapshot()) {
		if (e.ppid != (uint32_t)getpid() || e.image_name != "Xvfb" || e.zombie)
			continue;
		std::ifstream f("/proc/" + std::to_string(e.pid) + "/cmdline");
		std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
		if (cmdline.find(std::string("-auth\0", 6)) != std::string::npos)
			pids.push_back(e.pid);
	}
	return pids;
}

// A folder whose `Xvfb` is the given script; PATH names it first while the
// object lives.
struct fake_xvfb {
	std::filesystem::path dir;
	std::string path = getenv("PATH");
	explicit fake_xvfb(const char *script)
	{
		char tmpl[] = "/tmp/fake-xvfb-XXXXXX";
		dir = mkdtemp(tmpl);
		std::ofstream(dir / "Xvfb") << script;
		std::filesystem::permissions(dir / "Xvfb", std::filesystem::perms::owner_all);
		setenv("PATH", (dir.string() + ":" + path).c_str(), 1);
	}
	~fake_xvfb()
	{
		setenv("PATH", path.c_str(), 1);
		std::filesystem::remove_all(dir);
	}
};
