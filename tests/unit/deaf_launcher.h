// The stand-in launcher (tools/game-fixtures/launcher_fixture.cpp) started
// beside the test program, where the module looks for the launcher, and made
// deaf: "unread" leaves the messages on its channel unread (and says when
// one waits), "full" stopped reading with its queue full. A thread of the
// test notes when it ended.
#pragma once

#include "spawn_environment.h"
#include "test_wait.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

struct deaf_launcher {
	pid_t pid = -1;
	std::string record;
	std::thread watch;
	std::atomic<bool> ended{false};
	std::chrono::steady_clock::time_point end_time;
	std::string dir; // made by start_ready, removed at the end

	// Starts it, its record in `dir`.
	bool start(const std::string &dir, const char *mode)
	{
		namespace fs = std::filesystem;
		record = dir + "/launcher.txt";
		std::string program =
			(fs::read_symlink("/proc/self/exe").parent_path() / "brivak-launcher").string();
		// Its own environment: the module's threads read this process's
		// meanwhile.
		spawn_environment env({"TOLVA_LAUNCHER_RECORD=" + record,
				       std::string("TOLVA_LAUNCHER_DEAF=") + mode});
		char *argv[] = {(char *)program.c_str(), nullptr};
		int r = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, env.envp());
		if (r != 0)
			return false;
		watch = std::thread([this] {
			int st;
			while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
			}
			end_time = std::chrono::steady_clock::now();
			ended = true;
		});
		return true;
	}
	// Starts it in a temporary folder of its own and waits until it listens
	// on its channel.
	bool start_ready(const char *mode)
	{
		char path[] = "/tmp/deaf-launcher-XXXXXX";
		if (!mkdtemp(path))
			return false;
		dir = path;
		return start(dir, mode) && eventually([this] { return ready(); });
	}
	// What it wrote so far.
	std::string said() const
	{
		std::ifstream in(record);
		return std::string(std::istreambuf_iterator<char>(in), {});
	}
	// It listens on its channel.
	bool ready() const { return said().find("ready\n") != std::string::npos; }
	// With "unread": when the first message waited on its channel.
	bool message_waited(std::chrono::steady_clock::time_point *at) const
	{
		std::string text = said();
		size_t waiting = text.find("waiting ");
		if (waiting == std::string::npos)
			return false;
		long long ms = atoll(text.c_str() + waiting + 8);
		*at = std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms));
		return true;
	}
	~deaf_launcher()
	{
		if (pid > 0 && !ended)
			kill(pid, SIGKILL);
		if (watch.joinable())
			watch.join();
		if (!dir.empty())
			std::filesystem::remove_all(dir);
	}
};
