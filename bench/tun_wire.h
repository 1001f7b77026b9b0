// A link between two network namespaces through this process, for kernels
// without netem: a TUN device in each namespace (point to point, the given
// addresses), and a thread that carries the IP packets between them with a
// delay each way, random loss (a fixed seed) and a rate each way whose queue
// holds at most queue_ms. As root.
#pragma once

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <glib.h>

#include <atomic>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

struct tun_wire {
	int delay_ms = 15;
	double loss_percent = 0;
	double rate_mbit = 0; // 0: no limit
	int queue_ms = 100;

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

	struct packet {
		gint64 due;
		std::string bytes;
	};

	void carry()
	{
		std::mt19937 rng(20);
		std::uniform_real_distribution<double> chance(0, 100);
		std::deque<packet> queue[2]; // towards side i, by due time
		gint64 busy_until[2] = {0, 0};
		std::vector<char> buf(65536);
		while (!stop) {
			gint64 now = g_get_monotonic_time();
			int timeout = 5;
			for (int to = 0; to < 2; to++) {
				std::deque<packet> &q = queue[to];
				while (!q.empty() && q.front().due <= now) {
					if (write(fd[to], q.front().bytes.data(), q.front().bytes.size()) < 0) {
						// the device went with its namespace
					}
					q.pop_front();
				}
				if (!q.empty())
					timeout = std::min(timeout, (int)((q.front().due - now) / 1000));
			}
			pollfd fds[2] = {{fd[0], POLLIN, 0}, {fd[1], POLLIN, 0}};
			if (poll(fds, 2, std::max(timeout, 0)) <= 0)
				continue;
			for (int from = 0; from < 2; from++) {
				if (!(fds[from].revents & POLLIN))
					continue;
				ssize_t n = read(fd[from], buf.data(), buf.size());
				if (n <= 0 || chance(rng) < loss_percent)
					continue;
				int to = 1 - from;
				gint64 at = g_get_monotonic_time();
				if (rate_mbit > 0) {
					gint64 start = std::max(busy_until[to], at);
					if (start - at > (gint64)queue_ms * 1000)
						continue; // the queue is full
					busy_until[to] = start + (gint64)(n * 8 / rate_mbit);
					at = busy_until[to];
				}
				queue[to].push_back({at + (gint64)delay_ms * 1000, std::string(buf.data(), (size_t)n)});
			}
		}
	}
};
