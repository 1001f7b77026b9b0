// A test's own system bus: dbus-daemon with the stand-in's config on a
// socket in a temporary folder, made this process's system bus
// (DBUS_SYSTEM_BUS_ADDRESS), and the stand-in logind (tools/logind-stub) on
// it, which records each Reboot call and may refuse it. Ending the stand-in
// points the system bus back where nothing listens.
#pragma once

#include "../unit/test_wait.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char **environ;

class logind_stand_in {
public:
	logind_stand_in() = default;
	logind_stand_in(const logind_stand_in &) = delete;
	logind_stand_in &operator=(const logind_stand_in &) = delete;
	~logind_stand_in()
	{
		stop_logind();
		end(&bus_pid_);
		if (!saved_address_.empty())
			setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_address_.c_str(), 1);
		if (!dir_.empty())
			std::filesystem::remove_all(dir_);
	}

	// Starts the bus; false with why() when it did not come up.
	bool start_bus()
	{
		char tmpl[] = "/tmp/tolva-bus-XXXXXX";
		if (!mkdtemp(tmpl))
			return fail("mkdtemp");
		dir_ = tmpl;
		const std::string socket = (dir_ / "bus").string();
		const std::string address = "unix:path=" + socket;
		bus_pid_ = spawn({"/usr/bin/dbus-daemon",
				  "--config-file=" TOLVA_SOURCE_DIR "/tools/logind-stub/bus.conf",
				  "--address=" + address, "--nofork", "--nopidfile"},
				 (dir_ / "bus.log").string());
		if (bus_pid_ <= 0)
			return fail("dbus-daemon (package dbus-daemon) could not be started");
		if (!eventually([&] { return accepts(socket); }, 10))
			return fail("dbus-daemon did not listen; see " + (dir_ / "bus.log").string());
		if (const char *old = getenv("DBUS_SYSTEM_BUS_ADDRESS"))
			saved_address_ = old;
		setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
		return true;
	}

	// (Re)starts the stand-in logind with an empty record; it refuses
	// every Reboot when `refuse` is set.
	bool start_logind(bool refuse)
	{
		stop_logind();
		std::filesystem::remove(record());
		std::vector<std::string> args = {TOLVA_LOGIND_STUB, "--record", record()};
		if (refuse)
			args.push_back("--refuse");
		logind_pid_ = spawn(args, (dir_ / "logind.log").string());
		if (logind_pid_ <= 0)
			return fail("the stand-in logind could not be started");
		if (!eventually([&] { return lines().size() > 0 && lines()[0] == "ready"; }, 10))
			return fail("the stand-in logind did not own its name; see " +
				    (dir_ / "logind.log").string());
		return true;
	}

	void stop_logind() { end(&logind_pid_); }

	// The calls the stand-in answered, oldest first.
	std::vector<std::string> calls()
	{
		std::vector<std::string> all = lines();
		if (!all.empty() && all[0] == "ready")
			all.erase(all.begin());
		return all;
	}

	const std::string &why() const { return why_; }

private:
	std::string record() const { return (dir_ / "logind.txt").string(); }

	std::vector<std::string> lines()
	{
		std::vector<std::string> out;
		std::ifstream in(record());
		for (std::string line; std::getline(in, line);)
			out.push_back(line);
		return out;
	}

	bool fail(const std::string &text)
	{
		why_ = text;
		return false;
	}

	static bool accepts(const std::string &path)
	{
		int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_un a = {};
		a.sun_family = AF_UNIX;
		snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
		bool ok = fd >= 0 && connect(fd, (sockaddr *)&a, sizeof a) == 0;
		if (fd >= 0)
			close(fd);
		return ok;
	}

	static pid_t spawn(const std::vector<std::string> &args, const std::string &log)
	{
		std::vector<char *> argv;
		for (const auto &a : args)
			argv.push_back((char *)a.c_str());
		argv.push_back(nullptr);
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_addopen(&actions, 1, log.c_str(),
						 O_WRONLY | O_CREAT | O_APPEND, 0600);
		posix_spawn_file_actions_adddup2(&actions, 1, 2);
		pid_t pid = -1;
		if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
			pid = -1;
		posix_spawn_file_actions_destroy(&actions);
		return pid;
	}

	static void end(pid_t *pid)
	{
		if (*pid > 0) {
			kill(*pid, SIGTERM);
			waitpid(*pid, nullptr, 0);
		}
		*pid = -1;
	}

	std::filesystem::path dir_;
	std::string saved_address_;
	std::string why_;
	pid_t bus_pid_ = -1;
	pid_t logind_pid_ = -1;
};
