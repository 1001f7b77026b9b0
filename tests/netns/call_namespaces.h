/* The two network namespaces of a call test (host and player), the test
 * player tools/ice-caller started in the player's, and the host's SIP client
 * in the host's. */
#pragma once

#include "plugin_settings.h"

#include <gio/gio.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ice_call {

inline const char *const host_ip = "10.77.0.1";
inline const char *const player_ip = "10.77.0.2";
inline const char *const sip_password = "calls-test-pw";
inline const char *const host_aor = "sip:host1@10.77.0.1";
inline const char *const proxy = "sip:10.77.0.1:8080;transport=tcp";

inline int run(const std::vector<std::string> &args)
{
	std::vector<gchar *> argv;
	for (const auto &a : args)
		argv.push_back((gchar *)a.c_str());
	argv.push_back(nullptr);
	gint status = -1;
	if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
			  nullptr, &status, nullptr))
		return -1;
	return g_spawn_check_wait_status(status, nullptr) ? 0 : 1;
}

/* Two namespaces joined by a veth pair (names that libnice does not skip). */
struct namespaces {
	std::string host = "tch" + std::to_string(getpid());
	std::string player = "tcp" + std::to_string(getpid());
	std::string host_if = "ich" + std::to_string(getpid());
	std::string player_if = "icp" + std::to_string(getpid());

	bool create()
	{
		const char *ip = "/usr/sbin/ip";
		return run({ip, "netns", "add", host}) == 0 && run({ip, "netns", "add", player}) == 0 &&
		       run({ip, "link", "add", host_if, "type", "veth", "peer", "name", player_if}) ==
			       0 &&
		       run({ip, "link", "set", host_if, "netns", host}) == 0 &&
		       run({ip, "link", "set", player_if, "netns", player}) == 0 &&
		       run({ip, "-n", host, "addr", "add", std::string(host_ip) + "/24", "dev",
			    host_if}) == 0 &&
		       run({ip, "-n", player, "addr", "add", std::string(player_ip) + "/24", "dev",
			    player_if}) == 0 &&
		       run({ip, "-n", host, "link", "set", host_if, "up"}) == 0 &&
		       run({ip, "-n", player, "link", "set", player_if, "up"}) == 0 &&
		       run({ip, "-n", host, "link", "set", "lo", "up"}) == 0 &&
		       run({ip, "-n", player, "link", "set", "lo", "up"}) == 0 &&
		       /* The host finds its own address by a route: everything
			* ends in the player's namespace, which routes nowhere. */
		       run({ip, "-n", host, "route", "add", "default", "dev", host_if}) == 0;
	}
	/* This process (and what it starts from now on) lives in the host's. */
	bool enter_host() { return enter(host); }
	/* Only the calling thread moves (and the threads it starts later). */
	static bool enter(const std::string &name)
	{
		int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
		bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
		if (fd >= 0)
			close(fd);
		return ok;
	}
	void destroy()
	{
		run({"/usr/sbin/ip", "netns", "del", player});
		run({"/usr/sbin/ip", "netns", "del", host});
	}
};

/* A child process of the test that ends with it. */
struct child {
	pid_t pid = -1;
	bool start(const std::vector<std::string> &args, const std::string &log)
	{
		pid = fork();
		if (pid == 0) {
			int fd = open(log.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
			dup2(fd, 1);
			dup2(fd, 2);
			prctl(PR_SET_PDEATHSIG, SIGTERM);
			std::vector<char *> argv;
			for (const auto &a : args)
				argv.push_back((char *)a.c_str());
			argv.push_back(nullptr);
			execv(argv[0], argv.data());
			_exit(127);
		}
		return pid > 0;
	}
	void stop()
	{
		if (pid > 0) {
			kill(pid, SIGTERM);
			waitpid(pid, nullptr, 0);
		}
		pid = -1;
	}
};

/* Whether a STUN server answers a binding request on address:port (UDP)
 * within `seconds`: a server that was just started may not read its socket
 * yet, and a request it never reads costs a caller the whole of STUN's
 * retransmission schedule. */
inline bool stun_answers(const char *address, uint16_t port, int seconds)
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;
	struct sockaddr_in to = {};
	to.sin_family = AF_INET;
	to.sin_port = htons(port);
	inet_pton(AF_INET, address, &to.sin_addr);
	/* Binding request: type 0x0001, no attributes, the magic cookie and a
	 * transaction id. */
	const unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42,
					   't', 'o', 'l', 'v', 'a', '-', 'r', 'e', 'a', 'd', 'y', '!'};
	bool answered = false;
	for (int i = 0; i < seconds * 5 && !answered; i++) {
		sendto(fd, request, sizeof(request), 0, (struct sockaddr *)&to, sizeof(to));
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 200) != 1)
			continue;
		unsigned char reply[512];
		ssize_t n = recv(fd, reply, sizeof(reply), 0);
		/* A binding success response to our transaction. */
		answered = n >= 20 && reply[0] == 0x01 && reply[1] == 0x01 &&
			   memcmp(reply + 8, request + 8, 12) == 0;
	}
	close(fd);
	return answered;
}

/* coturn in the host's namespace: STUN, and TURN for the user "turnu" with
 * the password "turnp" (realm "tolva"), its log in <dir>/turn.log. Returns
 * once it answers STUN. */
inline bool start_turn_server(child &turn, const std::string &dir)
{
	return turn.start({"/usr/bin/turnserver", "-n", "--listening-ip", host_ip, "--relay-ip",
			   host_ip, "--listening-port", "3478", "--lt-cred-mech", "--user",
			   "turnu:turnp", "--realm", "tolva", "--no-tls", "--no-dtls", "--no-cli",
			   "-v", "--log-file", "stdout", "--pidfile", dir + "/turn.pid"},
			  dir + "/turn.log") &&
	       stun_answers(host_ip, 3478, 60);
}

/* What one run of the test player printed, and how it ended. */
struct call_result {
	int exit_code = -1;
	std::string out;
	bool has(const std::string &line) const { return out.find(line + "\n") != std::string::npos; }
};

struct call_options {
	std::string user = "player1";
	std::vector<std::string> extra;
	/* A stream socket the player joins to its reliable stream. */
	int stream_fd = -1;
};

/* The test player, started in the player's namespace. Its output (standard
 * output and error together) is read all the time by a thread of its own,
 * whatever the test does meanwhile: a player whose output nobody reads stops
 * in its next write once the pipe is full, and with it its agent, which then
 * neither reads nor acknowledges what the host sends (libnice's debug output
 * fills a pipe within seconds). */
class caller_process {
public:
	explicit caller_process(const std::string &ns, const call_options &o)
		: caller_process(ns, arguments(ns, o), o.stream_fd)
	{
	}
	static std::vector<std::string> arguments(const std::string &ns, const call_options &o)
	{
		std::vector<std::string> args = {"/usr/sbin/ip", "netns", "exec", ns,
						 TOLVA_ICE_CALLER, "--proxy", proxy, "--aor",
						 "sip:" + o.user + "@" + host_ip, "--user", o.user,
						 "--password", sip_password, "--to", host_aor,
						 "--timeout", "25"};
		args.insert(args.end(), o.extra.begin(), o.extra.end());
		if (o.stream_fd >= 0)
			args.insert(args.end(), {"--stream-fd", "3"});
		return args;
	}
	/* `pass_fd`, when given, is the player's descriptor 3. */
	caller_process(const std::string &ns, std::vector<std::string> args, int pass_fd = -1)
	{
		(void)ns;
		std::vector<char *> argv;
		for (auto &a : args)
			argv.push_back((char *)a.c_str());
		argv.push_back(nullptr);
		int out[2], in[2];
		/* Players started later must not hold this one's pipes: its
		 * input ends when the test closes it. */
		if (pipe2(out, O_CLOEXEC) != 0) {
			ended = true;
			return;
		}
		if (pipe2(in, O_CLOEXEC) != 0) {
			close(out[0]);
			close(out[1]);
			ended = true;
			return;
		}
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_adddup2(&actions, in[0], 0);
		posix_spawn_file_actions_adddup2(&actions, out[1], 1);
		posix_spawn_file_actions_adddup2(&actions, out[1], 2);
		posix_spawn_file_actions_addclose(&actions, out[0]);
		posix_spawn_file_actions_addclose(&actions, in[1]);
		if (pass_fd >= 0)
			posix_spawn_file_actions_adddup2(&actions, pass_fd, 3);
		if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
			pid = -1;
		posix_spawn_file_actions_destroy(&actions);
		close(out[1]);
		close(in[0]);
		in_ = fdopen(in[1], "w");
		reader = std::thread([this, fd = out[0]] { read_all(fd); });
	}
	caller_process(const caller_process &) = delete;
	caller_process &operator=(const caller_process &) = delete;
	/* The next line of its output ("" at its end). */
	std::string line()
	{
		std::string text;
		next_line(text);
		return text;
	}
	/* Reads lines until one starts with prefix. */
	bool until(const std::string &prefix)
	{
		for (std::string l; next_line(l);)
			if (l.rfind(prefix, 0) == 0)
				return true;
		return false;
	}
	/* One command of tools/enet-peer and its answer. */
	std::string ask(const std::string &command)
	{
		fprintf(in_, "%s\n", command.c_str());
		fflush(in_);
		return line();
	}
	/* Bytes of output so far, read or not. */
	size_t output_size()
	{
		std::lock_guard<std::mutex> lock(m);
		return seen.size();
	}
	call_result wait()
	{
		call_result r;
		if (in_)
			fclose(in_);
		in_ = nullptr;
		if (reader.joinable())
			reader.join();
		r.out = seen;
		int status = 0;
		if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
			r.exit_code = WEXITSTATUS(status);
		pid = -1;
		return r;
	}
	~caller_process() { wait(); }

private:
	pid_t pid = -1;
	FILE *in_ = nullptr;
	std::thread reader;
	std::mutex m;
	std::condition_variable cv;
	/* Everything it printed; `taken` bytes of it went out as lines. */
	std::string seen;
	size_t taken = 0;
	bool ended = false;

	void read_all(int fd)
	{
		char buf[65536];
		for (;;) {
			ssize_t n = read(fd, buf, sizeof(buf));
			if (n < 0 && errno == EINTR)
				continue;
			std::lock_guard<std::mutex> lock(m);
			if (n <= 0) {
				ended = true;
				cv.notify_all();
				break;
			}
			seen.append(buf, (size_t)n);
			cv.notify_all();
		}
		close(fd);
	}
	/* The next whole line without its end, or at the end what is left;
	 * false when nothing is left. */
	bool next_line(std::string &text)
	{
		std::unique_lock<std::mutex> lock(m);
		size_t end = std::string::npos;
		cv.wait(lock, [&] {
			end = seen.find('\n', taken);
			return end != std::string::npos || ended;
		});
		if (end == std::string::npos) {
			if (taken == seen.size())
				return false;
			end = seen.size();
		}
		text = seen.substr(taken, end - taken);
		taken = end < seen.size() ? end + 1 : end;
		return true;
	}
};

/* The host's SIP client in its "gmain thread": `loop` is the module's
 * sofia_runner_loop, `quit` ends the client from that thread. */
class host_runner {
public:
	using loop_fn = int (*)(GMainLoop *, const plugin_settings *, const char *, int);
	host_runner(loop_fn loop, void (*quit)()) : quit(quit)
	{
		memset(&settings, 0, sizeof(settings));
		settings.sip_host = host_ip;
		settings.stun_host = host_ip;
		settings.stun_fallback_address = host_ip;
		strcpy(settings.local_ip, host_ip);
		strcpy(settings.sip_password, sip_password);
		thread = std::thread([this, loop] {
			GMainLoop *main_loop = g_main_loop_new(NULL, FALSE);
			loop(main_loop, &settings, host_aor, 1);
			g_main_loop_unref(main_loop);
		});
	}
	~host_runner()
	{
		g_idle_add(
			[](gpointer quit) -> gboolean {
				((void (*)())quit)();
				return G_SOURCE_REMOVE;
			},
			(gpointer)quit);
		thread.join();
	}

private:
	plugin_settings settings;
	void (*quit)();
	std::thread thread;
};

} // namespace ice_call
