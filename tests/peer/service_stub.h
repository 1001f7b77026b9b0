// The stand-in service (tools/service-stub) for a test program: a test CA
// made with openssl, the stub serving HTTPS on the port of the global
// endpoint set, and that set chosen with the marker file ../../data/global.
// Checkouts running at the same time take turns on the port.
#pragma once

#include "plugin_settings.h"
#include "service_endpoints.h"

#include <obs-data.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

class ServiceStub {
public:
	// The port of the global web host when it is a loopback address, else 0.
	static int configured_port()
	{
		std::string host = TOLVA_GLOBAL_WEB_HOST;
		const std::string prefix = "127.0.0.1:";
		if (host.compare(0, prefix.size(), prefix) != 0)
			return 0;
		return atoi(host.c_str() + prefix.size());
	}

	// Starts everything; false (with why()) when something failed.
	bool start()
	{
		port_ = configured_port();
		if (!port_) {
			unconfigured_ = true;
			return fail("configure with -DTOLVA_GLOBAL_WEB_HOST=127.0.0.1:<port>");
		}
		std::string lock_path = "/tmp/tolva-" + std::to_string(port_) + ".lock";
		lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
		if (lock_fd_ < 0 || flock(lock_fd_, LOCK_EX) != 0)
			return fail("cannot take " + lock_path);
		char tmpl[] = "/tmp/tolva-service-XXXXXX";
		if (!mkdtemp(tmpl))
			return fail("mkdtemp");
		root_ = tmpl;
		std::string ca_dir = (root_ / "ca").string();
		if (run({TOLVA_SOURCE_DIR "/tools/service-stub/make_test_ca.sh", ca_dir}) != 0)
			return fail("make_test_ca.sh failed");
		setenv("TOLVA_SERVICE_CA", (root_ / "ca/ca.pem").c_str(), 1);
		if (!spawn_stub())
			return fail("the stub did not start");
		// The global set, chosen the way an installation chooses it.
		std::filesystem::create_directories(root_ / "data");
		std::ofstream(root_ / "data/global");
		std::filesystem::create_directories(root_ / "bin/64bit");
		if (chdir((root_ / "bin/64bit").c_str()) != 0)
			return fail("chdir");
		plugin_settings_reset_for_test();
		if (strcmp(plugin_settings_get()->web_host, TOLVA_GLOBAL_WEB_HOST) != 0)
			return fail("the marker file did not choose the global set");
		return true;
	}

	~ServiceStub()
	{
		if (pid_ > 0) {
			kill(pid_, SIGTERM);
			waitpid(pid_, nullptr, 0);
		}
		if (!root_.empty()) {
			if (chdir("/") != 0) {
			}
			std::filesystem::remove_all(root_);
		}
		if (lock_fd_ >= 0)
			close(lock_fd_);
	}

	const std::string &why() const { return why_; }
	// The build points the service elsewhere: the README names this as the
	// one reason to skip the service's tests; anything else that fails is
	// a failure.
	bool unconfigured() const { return unconfigured_; }
	const std::filesystem::path &root() const { return root_; }

	// The answers for the next requests (see service_stub.py); forgets what
	// was received.
	void plan(const std::string &json)
	{
		std::filesystem::remove(root_ / "received.jsonl");
		// A new generation makes every plan a new text: the stub starts
		// its answers over even when the plan is the same as before.
		std::string gen = "{\"generation\": " + std::to_string(++generation_);
		std::string rest = json.substr(1);
		std::ofstream(root_ / "plan.json") << gen << (rest == "}" ? "" : ", ") << rest;
	}

	// Every request received since the last plan, oldest first; the caller
	// releases them.
	std::vector<obs_data_t *> received()
	{
		std::vector<obs_data_t *> out;
		std::ifstream in(root_ / "received.jsonl");
		for (std::string line; std::getline(in, line);)
			if (obs_data_t *d = obs_data_create_from_json(line.c_str()))
				out.push_back(d);
		return out;
	}

	size_t received_count()
	{
		auto all = received();
		for (obs_data_t *d : all)
			obs_data_release(d);
		return all.size();
	}

private:
	bool fail(const std::string &text)
	{
		why_ = text;
		return false;
	}

	static int run(const std::vector<std::string> &args)
	{
		std::vector<char *> argv;
		for (const auto &a : args)
			argv.push_back((char *)a.c_str());
		argv.push_back(nullptr);
		pid_t pid;
		if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
			return -1;
		int status = 0;
		waitpid(pid, &status, 0);
		return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}

	bool spawn_stub()
	{
		int out[2];
		if (pipe(out) != 0)
			return false;
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_adddup2(&actions, out[1], 1);
		posix_spawn_file_actions_addclose(&actions, out[0]);
		std::string port = std::to_string(port_);
		std::string cert = (root_ / "ca/server.pem").string();
		std::string key = (root_ / "ca/server.key").string();
		std::string state = root_.string();
		const char *argv[] = {"/usr/bin/python3",
				      TOLVA_SOURCE_DIR "/tools/service-stub/service_stub.py",
				      "--port", port.c_str(), "--cert", cert.c_str(), "--key",
				      key.c_str(), "--state", state.c_str(), nullptr};
		int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, (char **)argv, environ);
		posix_spawn_file_actions_destroy(&actions);
		close(out[1]);
		if (rc != 0) {
			pid_ = -1;
			close(out[0]);
			return false;
		}
		FILE *f = fdopen(out[0], "r");
		char line[64] = "";
		bool ready = fgets(line, sizeof line, f) && strncmp(line, "ready", 5) == 0;
		fclose(f);
		return ready;
	}

	int port_ = 0;
	int generation_ = 0;
	int lock_fd_ = -1;
	pid_t pid_ = -1;
	std::filesystem::path root_;
	std::string why_;
	bool unconfigured_ = false;
};
