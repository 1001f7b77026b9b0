// A link between two network namespaces through this process, for kernels
// without netem: a TUN device in each namespace (point to point, the given
// addresses), and a thread that carries the IP packets between them over
// `link` (delay, loss, rate; set before open). As root.
#pragma once

#include "../tests/netns/lossy_link.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <glib.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

struct tun_wire {
	lossy_link link;

	// Side i: the device named `device[i]` in namespace `ns[i]` with address
	// `ip[i]`, its peer the other side's address. `run` runs a command and
	// gives its exit status.
	bool open(const std::string ns[2], const std::string device[2], const std::string ip[2],
		  const std::function<int(const std::vector<std::string> &)> &run)
	{
		for (int i = 0; i < 2; i++) {
			fd[i] = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
			if (fd[i] < 0)
				return false;
			struct ifreq ifr = {};
			ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
			strncpy(ifr.ifr_name, device[i].c_str(), IFNAMSIZ - 1);
			if (ioctl(fd[i], TUNSETIFF, &ifr) != 0)
				return false;
			const char *ipcmd = "/usr/sbin/ip";
			if (run({ipcmd, "link", "set", device[i], "netns", ns[i]}) != 0 ||
			    run({ipcmd, "-n", ns[i], "addr", "add", ip[i], "peer", ip[1 - i], "dev", device[i]}) != 0 ||
			    run({ipcmd, "-n", ns[i], "link", "set", device[i], "up"}) != 0)
				return false;
		}
		thread = std::thread([this] { carry(); });
		return true;
	}
	~tun_wire()
	{
		stop = true;
		if (thread.joinable())
			thread.join();
		for (int f : fd)
			if (f >= 0)
				close(f);
	}

private:
	int fd[2] = {-1, -1};
	std::atomic<bool> stop{false};
	std::thread thread;

	void carry()
	{
		std::vector<char> buf(65536);
		while (!stop) {
			int timeout = link.deliver(g_get_monotonic_time(), 5, [this](int to, const std::string &d) {
				if (write(fd[to], d.data(), d.size()) < 0) {
					// the device went with its namespace
				}
			});
			pollfd fds[2] = {{fd[0], POLLIN, 0}, {fd[1], POLLIN, 0}};
			if (poll(fds, 2, timeout) <= 0)
				continue;
			for (int from = 0; from < 2; from++) {
				if (!(fds[from].revents & POLLIN))
					continue;
				ssize_t n = read(fd[from], buf.data(), buf.size());
				if (n > 0)
					link.take(1 - from, buf.data(), (size_t)n, g_get_monotonic_time());
			}
		}
	}
};
