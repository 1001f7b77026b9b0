// A kamailio registrar of the test's own on TCP 127.0.0.1:8080, with the
// configuration of tests/fixtures/kamailio. Checkouts that test at the same
// time take turns through a lock file.
#pragma once

#include <glib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

class kamailio_process {
public:
	// Another listening address than loopback (inside a network namespace
	// of the test's own) takes no lock; its configuration names it LISTEN.
	explicit kamailio_process(const std::string &password, const std::string &listen = "127.0.0.1",
				  const std::string &cfg_name = "kamailio.cfg")
		: password(password), listen(listen), cfg_name(cfg_name)
	{
		if (listen == "127.0.0.1") {
			lock_fd = open("/tmp/tolva-kamailio-8080.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
			if (lock_fd >= 0)
				flock(lock_fd, LOCK_EX);
		}
		char tmpl[] = "/tmp/tolva-kamailio-XXXXXX";
		dir = mkdtemp(tmpl) ? tmpl : "/tmp";
	}
	~kamailio_process()
	{
		stop();
		std::string log = dir + "/log";
		unlink(log.c_str());
		unlink((dir + "/kamailio.cfg").c_str());
		std::string ctl = dir + "/ctl";
		unlink(ctl.c_str());
		rmdir(dir.c_str());
		if (lock_fd >= 0)
			close(lock_fd);
	}

	// True once it accepts connections.
	bool start()
	{
		if (accepts())
			return false; // somebody else serves the port
		std::string cfg = std::string(TOLVA_SOURCE_DIR) + "/tests/fixtures/kamailio/" + cfg_name;
		if (listen != "127.0.0.1") {
			std::string text;
			gchar *contents = nullptr;
			if (g_file_get_contents(cfg.c_str(), &contents, nullptr, nullptr))
				text = contents;
			g_free(contents);
			for (size_t at; (at = text.find("LISTEN")) != std::string::npos;)
				text.replace(at, 6, listen);
			cfg = dir + "/kamailio.cfg";
			g_file_set_contents(cfg.c_str(), text.c_str(), -1, nullptr);
		}
		std::string ctl = "CTLSOCK=\"unix:" + dir + "/ctl\"";
		std::string pw = "PASSWORD=\"" + password + "\"";
		std::string log = dir + "/log";
		const char *argv[] = {"/usr/sbin/kamailio", "-f", cfg.c_str(), "-A", ctl.c_str(),
				      "-A", pw.c_str(), "-DD", "-E", "-Y", dir.c_str(), "-w",
				      dir.c_str(), "-m", "32", "-M", "4", nullptr};
		pid = fork();
		if (pid == 0) {
			int fd = open(log.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
			dup2(fd, 1);
			dup2(fd, 2);
			setpgid(0, 0);
			prctl(PR_SET_PDEATHSIG, SIGTERM); // never outlives the test
			execv(argv[0], (char **)argv);
			_exit(127);
		}
		for (int i = 0; i < 200; i++) {
			if (accepts())
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
		return false;
	}

	void stop()
	{
		if (pid <= 0)
			return;
		kill(-pid, SIGTERM);
		kill(pid, SIGTERM);
		waitpid(pid, nullptr, 0);
		pid = -1;
		// Its children leave with it; wait until the port is free.
		for (int i = 0; i < 200 && accepts(); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}

	// The registrar's location table as text.
	std::string ul_dump()
	{
		std::string ctl = "unix:" + dir + "/ctl";
		const char *argv[] = {"/usr/sbin/kamcmd", "-s", ctl.c_str(), "ul.dump", nullptr};
		char *out = nullptr;
		if (!g_spawn_sync(nullptr, (char **)argv, nullptr, G_SPAWN_STDERR_TO_DEV_NULL,
				  nullptr, nullptr, &out, nullptr, nullptr, nullptr))
			return "";
		std::string text = out ? out : "";
		g_free(out);
		return text;
	}

	bool has_aor(const std::string &user) { return ul_dump().find("AoR: " + user + "\n") != std::string::npos; }

private:
	bool accepts()
	{
		int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		struct sockaddr_in a;
		memset(&a, 0, sizeof(a));
		a.sin_family = AF_INET;
		a.sin_port = htons(8080);
		inet_pton(AF_INET, listen.c_str(), &a.sin_addr);
		bool ok = connect(fd, (struct sockaddr *)&a, sizeof(a)) == 0;
		close(fd);
		return ok;
	}

	std::string password;
	std::string listen;
	std::string cfg_name;
	std::string dir;
	int lock_fd = -1;
	pid_t pid = -1;
};
