// What the end-to-end tests with the module in the test host share: whether
// another host holds port 47990, a loopback TCP pair, the processes of a
// program, a value cut out of a reply.
#pragma once

#include "proc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

// Whether TCP and UDP 47990 can be bound (no other host holds them).
inline bool port_47990_free()
{
	bool free = true;
	for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
		int fd = socket(AF_INET, type, 0);
		int on = 1;
		setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
		sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_port = htons(47990);
		free = free && bind(fd, (sockaddr *)&a, sizeof(a)) == 0;
		close(fd);
	}
	return free;
}

// A connected loopback TCP pair: the player's end and the host's end.
inline bool tcp_pair(int *player_end, int *host_end)
{
	int listener = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(a);
	bool ok = bind(listener, (sockaddr *)&a, sizeof(a)) == 0 && listen(listener, 1) == 0 &&
		  getsockname(listener, (sockaddr *)&a, &len) == 0;
	*player_end = socket(AF_INET, SOCK_STREAM, 0);
	ok = ok && ::connect(*player_end, (sockaddr *)&a, sizeof(a)) == 0;
	*host_end = ok ? accept(listener, nullptr, nullptr) : -1;
	close(listener);
	return ok && *host_end >= 0;
}

// The live processes whose program is `path`.
inline std::vector<uint32_t> processes_of(const std::string &path)
{
	std::vector<uint32_t> pids;
	for (const plat::proc_entry &e : plat::proc_snapshot())
		if (e.image_path == path && !e.zombie)
			pids.push_back(e.pid);
	return pids;
}

// The text between `open` and the next `close`; "" without `open`.
inline std::string between(const std::string &text, const std::string &open,
			   const std::string &close)
{
	size_t at = text.find(open);
	if (at == std::string::npos)
		return "";
	at += open.size();
	return text.substr(at, text.find(close, at) - at);
}
