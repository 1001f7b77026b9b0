#include "listening.h"

#include <util/config-file.h>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const unsigned local_port = 47990;

/* The inodes of this process's sockets. */
std::set<unsigned long> own_sockets(void)
{
	std::set<unsigned long> inodes;
	DIR *dir = opendir("/proc/self/fd");
	if (!dir)
		return inodes;
	while (struct dirent *e = readdir(dir)) {
		std::string link = std::string("/proc/self/fd/") + e->d_name;
		char target[64];
		ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
		if (n <= 0)
			continue;
		target[n] = 0;
		unsigned long inode;
		if (sscanf(target, "socket:[%lu]", &inode) == 1)
			inodes.insert(inode);
	}
	closedir(dir);
	return inodes;
}

/* True when a socket of `inodes` is bound to the local port in the kernel's
 * table `table` (/proc/net/...), in state `state` (0: any). */
bool bound_in(const char *table, unsigned state, const std::set<unsigned long> &inodes)
{
	std::ifstream in(table);
	std::string line;
	std::getline(in, line); /* the heading */
	while (std::getline(in, line)) {
		std::istringstream fields(line);
		std::string slot, local, remote, st, queues, timer, retransmits, uid, timeout;
		unsigned long inode = 0;
		if (!(fields >> slot >> local >> remote >> st >> queues >> timer >> retransmits >> uid >>
		      timeout >> inode))
			continue;
		size_t colon = local.rfind(':');
		if (colon == std::string::npos ||
		    std::stoul(local.substr(colon + 1), nullptr, 16) != local_port)
			continue;
		if (state && std::stoul(st, nullptr, 16) != state)
			continue;
		if (inodes.count(inode))
			return true;
	}
	return false;
}

local_listeners look(void)
{
	const unsigned listen_state = 0x0a;
	std::set<unsigned long> inodes = own_sockets();
	local_listeners l;
	l.udp = bound_in("/proc/net/udp", 0, inodes) || bound_in("/proc/net/udp6", 0, inodes);
	l.tcp = bound_in("/proc/net/tcp", listen_state, inodes) ||
		bound_in("/proc/net/tcp6", listen_state, inodes);
	return l;
}

} // namespace

bool local_play_disabled(const std::string &config_dir)
{
	const std::string path = config_dir + "/win-tolva/config.ini";
	/* Only a regular file is handed to libobs' reader (a folder aborts it). */
	struct stat st;
	config_t *cfg = nullptr;
	if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
	    config_open(&cfg, path.c_str(), CONFIG_OPEN_EXISTING) != 0)
		return false;
	bool off = config_get_int(cfg, "network", "disable_local_server") > 0;
	config_close(cfg);
	return off;
}

local_listeners local_listeners_wait(int deadline_ms)
{
	/* The TCP listener is made by a thread of the module's, after the
	 * output has started. */
	auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
	local_listeners l = look();
	while (!(l.udp && l.tcp) && std::chrono::steady_clock::now() < until) {
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		l = look();
	}
	return l;
}

std::string listening_line(const local_listeners &l)
{
	if (l.udp && l.tcp)
		return "players connect on UDP and TCP 47990";
	if (l.udp)
		return "players connect on UDP 47990 (TCP 47990 is not served: see the log)";
	if (l.tcp)
		return "players connect on TCP 47990 (UDP 47990 is not served: see the log)";
	return "nothing listens on 47990 (see the log)";
}
