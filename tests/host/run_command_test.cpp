// The run command as a terminal runs it: scripts/with-display.sh with the test
// host, in a process group of its own, stopped by SIGINT to the whole group
// (Ctrl+C). It stops cleanly with a display of its own (which only holders of
// its cookie may use, and which goes after the host) and with the user's
// (which stays), and its lines say what is so.
#include "child_process.h"
#include "test_wait.h"
#include "xvfb_display.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace fs = std::filesystem;

namespace {

struct proc_entry {
	pid_t ppid = 0, pgrp = 0, sid = 0;
	std::string comm;
};

// Every process of the machine (of this pid namespace) by pid.
std::map<pid_t, proc_entry> processes()
{
	std::map<pid_t, proc_entry> all;
	DIR *d = opendir("/proc");
	while (dirent *e = d ? readdir(d) : nullptr) {
		pid_t pid = atoi(e->d_name);
		if (pid <= 0)
			continue;
		std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
		std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		size_t open = text.find('('), close = text.rfind(')');
		if (open == std::string::npos || close == std::string::npos)
			continue;
		proc_entry p;
		p.comm = text.substr(open + 1, close - open - 1);
		std::istringstream rest(text.substr(close + 2));
		std::string state;
		rest >> state >> p.ppid >> p.pgrp >> p.sid;
		if (state != "Z")
			all[pid] = p;
	}
	if (d)
		closedir(d);
	return all;
}

pid_t child_named(pid_t parent, const std::string &comm)
{
	for (const auto &[pid, p] : processes())
		if (p.ppid == parent && p.comm == comm)
			return pid;
	return 0;
}

bool running(pid_t pid)
{
	return pid > 0 && processes().count(pid) > 0;
}

// A variable of a process's environment ("" when unset).
std::string environment_of(pid_t pid, const std::string &name)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
	for (std::string entry; std::getline(in, entry, '\0');)
		if (entry.compare(0, name.size() + 1, name + "=") == 0)
			return entry.substr(name.size() + 1);
	return "";
}

// True when an X client with this environment can open the display.
bool x_client_admitted(const std::string &display, const std::string &xauthority)
{
	child c;
	return c.start({"xdotool", "getdisplaygeometry"}, "/", false,
		       {"DISPLAY=" + display, "XAUTHORITY=" + xauthority}) &&
	       c.wait_exit(60) == 0;
}

// True when something in this network namespace has port 47990 bound.
bool port_47990_bound()
{
	for (const char *table : {"/proc/net/udp", "/proc/net/udp6", "/proc/net/tcp", "/proc/net/tcp6"}) {
		std::ifstream in(table);
		std::string line;
		std::getline(in, line);
		while (std::getline(in, line)) {
			std::istringstream fields(line);
			std::string slot, local;
			fields >> slot >> local;
			if (local.size() > 5 && local.substr(local.size() - 5) == ":BB46")
				return true;
		}
	}
	return false;
}

size_t occurrences(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

TEST(RunCommand, StopsCleanlyOnCtrlCAndSaysWhatIsSo)
{
	const struct {
		const char *name;
		bool users_display;
		const char *config_ini; // the module's config.ini ("" for none)
		const char *listening;  // the started line's second half
	} cases[] = {
		{"a display of its own", false, "", "players connect on UDP and TCP 47990"},
		{"the user's display", true, "", "players connect on UDP and TCP 47990"},
		{"local play off", true, "[network]\ndisable_local_server=1\n",
		 "local play is off ([network] disable_local_server=1)"},
	};
	const std::string script = std::string(TOLVA_SOURCE_DIR) + "/scripts/with-display.sh";
	// The user's desktop, there before the run command and after it.
	xvfb_display users;
	ASSERT_FALSE(users.name.empty()) << "Xvfb did not start";
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		char tmpl[] = "/tmp/tolva-run-command-XXXXXX";
		const fs::path root = mkdtemp(tmpl);
		const std::shared_ptr<void> remove_root(nullptr, [&](void *) { fs::remove_all(root); });
		const fs::path config = root / "plugin_config";
		if (*c.config_ini) {
			fs::create_directories(config / "win-tolva");
			std::ofstream(config / "win-tolva" / "config.ini") << c.config_ini;
		}
		std::vector<std::string> env = {"XAUTHORITY"};
		if (c.users_display) {
			env.push_back("DISPLAY=" + users.name);
		} else {
			env.push_back("DISPLAY");
		}

		child run;
		run.own_group = true;
		ASSERT_TRUE(run.start({script, TOLVA_HOST_EXE, "--module", TOLVA_MODULE_PATH,
				       "--module-data", TOLVA_MODULE_DATA, "--config-dir", config.string()},
				      fs::path(TOLVA_HOST_EXE).parent_path().string(), true, env));
		std::string output, started;
		char line[4096];
		while (started.empty() && fgets(line, sizeof line, run.out)) {
			output += line;
			if (strstr(line, "tolva-host: win-tolva output started"))
				started = line;
		}
		ASSERT_FALSE(started.empty()) << output;
		EXPECT_NE(started.find(c.listening), std::string::npos) << started;
		if (*c.config_ini) {
			EXPECT_FALSE(port_47990_bound());
		}

		// With the user's display the script becomes the host itself.
		const pid_t host = c.users_display ? run.pid : child_named(run.pid, "tolva-host");
		EXPECT_EQ(processes()[host].comm, "tolva-host");
		EXPECT_GT(host, 0);
		pid_t xvfb = 0;
		std::string auth_dir;
		if (!c.users_display) {
			// Its display is a session of its own, out of the terminal's
			// reach, and admits only the holders of its cookie.
			xvfb = child_named(run.pid, "Xvfb");
			ASSERT_GT(xvfb, 0);
			proc_entry x = processes()[xvfb];
			EXPECT_EQ(x.sid, xvfb);
			EXPECT_NE(x.pgrp, run.pid);
			const std::string display = environment_of(host, "DISPLAY");
			const std::string cookie = environment_of(host, "XAUTHORITY");
			EXPECT_FALSE(cookie.empty()) << "the host has no XAUTHORITY";
			// The cookie's files are private; what the command makes is not.
			mode_t mine = umask(0);
			umask(mine);
			char wanted[32];
			snprintf(wanted, sizeof wanted, "Umask:\t%04o", (unsigned)mine);
			std::ifstream status("/proc/" + std::to_string(host) + "/status");
			std::string text((std::istreambuf_iterator<char>(status)),
					 std::istreambuf_iterator<char>());
			EXPECT_NE(text.find(wanted), std::string::npos) << wanted;
			const std::string empty = (root / "no-cookie").string();
			std::ofstream{empty};
			EXPECT_FALSE(x_client_admitted(display, empty)) << "a client without the cookie";
			if (!cookie.empty()) {
				auth_dir = fs::path(cookie).parent_path().string();
				struct stat file = {}, dir = {};
				EXPECT_EQ(stat(cookie.c_str(), &file), 0);
				EXPECT_EQ(stat(auth_dir.c_str(), &dir), 0);
				EXPECT_EQ(file.st_mode & 0777, 0600u);
				EXPECT_EQ(dir.st_mode & 0777, 0700u);
				EXPECT_EQ(file.st_uid, getuid());
				EXPECT_TRUE(x_client_admitted(display, cookie));
			}
		}

		ASSERT_EQ(kill(-run.pid, SIGINT), 0);
		while (fgets(line, sizeof line, run.out))
			output += line;
		const int rc = run.wait_exit(120);
		EXPECT_TRUE(rc == 0 || rc == 130) << "exit " << rc << "\n" << output;
		EXPECT_FALSE(running(host)) << "tolva-host left running";
		EXPECT_TRUE(eventually([&] { return !running(xvfb); })) << "Xvfb left running";
		if (!auth_dir.empty()) {
			EXPECT_FALSE(fs::exists(auth_dir)) << "the cookie's folder stays";
		}
		if (c.users_display) {
			EXPECT_TRUE(x_client_admitted(users.name, "")) << "the user's display went";
		}

		// Without --uuid remote play is off, said once, and no SIP client
		// runs; the display works, so no display error.
		EXPECT_EQ(occurrences(output, "remote play is off"), 1u) << output;
		EXPECT_EQ(output.find("sofia_thread_run"), std::string::npos);
		EXPECT_EQ(output.find("Unable to open X display"), std::string::npos);
		if (xvfb > 0 && running(xvfb))
			kill(xvfb, SIGKILL);
	}
}

} // namespace
