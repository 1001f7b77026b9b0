// Processes: lookup by image name, path and owner; zombies; trees through a
// shell; starts with a working folder and a desktop; ended processes.
#include "desk.h"
#include "game_launch.h"
#include "game_list.h"
#include "proc.h"
#include "process_session.h"
#include "process_kill.h"
#include "process_lookup.h"
#include "process_start.h"
#include "log_capture.h"
#include "test_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <errno.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct Processes : ::testing::Test {
	fs::path root;
	std::vector<uint32_t> started;

	void SetUp() override
	{
		char tmpl[] = "/tmp/process-test-XXXXXX";
		root = mkdtemp(tmpl);
		fs::permissions(root, fs::perms::owner_all | fs::perms::group_read |
					      fs::perms::group_exec | fs::perms::others_read |
					      fs::perms::others_exec);
	}
	void TearDown() override
	{
		for (uint32_t pid : started)
			kill((pid_t)pid, SIGKILL);
		fs::remove_all(root);
	}
	// A copy of the stand-in game under that folder and name.
	std::string game(const std::string &folder, const std::string &name)
	{
		fs::create_directories(root / folder);
		fs::path p = root / folder / name;
		fs::copy_file(TOLVA_FAKE_GAME, p, fs::copy_options::overwrite_existing);
		return p.string();
	}
	uint32_t start(const std::vector<std::string> &argv)
	{
		uint32_t pid = plat::proc_spawn(argv, root.string(), "");
		if (pid)
			started.push_back(pid);
		return pid;
	}
	// Waits until the snapshot holds a process of that image path.
	static bool appears(const std::string &path, int want = 1)
	{
		for (int i = 0; i < 500; i++) {
			int n = 0;
			for (const plat::proc_entry &e : plat::proc_snapshot())
				if (e.image_path == path && !e.zombie)
					n++;
			if (n >= want)
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		return false;
	}
};

TEST_F(Processes, FindsByPathNameAndOwner)
{
	std::string a = game("one", "game.exe"), b = game("two", "game.exe");
	uint32_t pa = start({a}), pb = start({b});
	ASSERT_TRUE(pa && pb);
	ASSERT_TRUE(appears(a) && appears(b));

	process_list snap;
	process_snapshot(&snap);
	EXPECT_EQ(find_process_seats(&snap, b.c_str(), "game.exe", true, false), pb);
	EXPECT_EQ(find_process_seats(&snap, a.c_str(), "GAME.EXE", true, false), pa);
	// Without a path: the first in snapshot order.
	uint32_t first = 0;
	for (const plat::proc_entry &e : snap)
		if (e.image_name == "game.exe" && !first)
			first = e.pid;
	EXPECT_EQ(find_process_seats(&snap, nullptr, "game.exe", true, false), first);
	EXPECT_EQ(find_process_seats(&snap, (root / "three/game.exe").c_str(), "game.exe", false,
				     false),
		  0u);
	EXPECT_EQ(find_process_seats(&snap, nullptr, "other.exe", false, false), 0u);
	// A path through "..", and through a link, names the same program.
	EXPECT_TRUE(same_full_path((root / "one/../one/game.exe").c_str(), a.c_str()));
	fs::create_symlink(root / "one", root / "link");
	EXPECT_TRUE(same_full_path((root / "link/game.exe").c_str(), a.c_str()));
	EXPECT_FALSE(same_full_path(a.c_str(), b.c_str()));
}

TEST_F(Processes, OtherUsersProcessOnlyWithoutOwnerCheck)
{
	if (getuid() != 0)
		GTEST_SKIP() << "needs root to run a process as nobody";
	std::string c = game("nobody", "game.exe");
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(65534) == 0 && setuid(65534) == 0)
			execl(c.c_str(), "game.exe", (char *)nullptr);
		_exit(127);
	}
	ASSERT_GT(pid, 0);
	started.push_back((uint32_t)pid);
	ASSERT_TRUE(appears(c));
	process_list snap;
	process_snapshot(&snap);
	// On a host with several seats the owner check hides it ...
	EXPECT_EQ(find_process_seats(&snap, c.c_str(), "game.exe", true, true), 0u);
	EXPECT_EQ(find_process_seats(&snap, c.c_str(), "game.exe", false, true), (uint32_t)pid);
	// ... on a single-seat host it does not apply.
	EXPECT_EQ(find_process_seats(&snap, c.c_str(), "game.exe", true, false), (uint32_t)pid);
	// An extra executable named by the service is only ever this user's,
	// even where clean-ups reach every user.
	// (Other checkouts' tests may run a game.exe of their own meanwhile.)
	game_info g = {};
	EXPECT_NE(find_extra_process(&snap, &g, "game.exe", false), 0u);
	g.extra_exe_from_service = true;
	EXPECT_NE(find_extra_process(&snap, &g, "game.exe", false), (uint32_t)pid);
	EXPECT_NE(find_extra_process(&snap, &g, "game.exe", true), (uint32_t)pid);
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
}

TEST_F(Processes, ZombieHasEnded)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(0);
	ASSERT_GT(pid, 0);
	plat::proc_entry e;
	for (int i = 0; i < 500 && !(plat::proc_read((uint32_t)pid, &e) && e.zombie); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_TRUE(e.zombie);
	EXPECT_FALSE(process_is_running((uint32_t)pid));
	waitpid(pid, nullptr, 0);
	EXPECT_FALSE(process_is_running((uint32_t)pid));
	EXPECT_TRUE(process_is_running((uint32_t)getpid()));
}

TEST_F(Processes, KillsATreeStartedThroughAShell)
{
	std::string g = game("tree", "game.exe");
	// Once its children are ended the shell would exit by itself, before or
	// after its own turn came: it goes on (as a sleep, under its own pid)
	// so that ending it is the tree's doing, whichever comes first.
	std::string script = "'" + g + "' --children 2 & '" + g + "' & wait; exec sleep 600";
	uint32_t sh = start({"/bin/sh", "-c", script});
	ASSERT_NE(sh, 0u);
	ASSERT_TRUE(appears(g, 4)); // two games and two children of one of them

	process_list snap;
	process_snapshot(&snap);
	EXPECT_TRUE(kill_process(&snap, sh));
	for (const plat::proc_entry &e : snap) {
		if (e.image_path == g) {
			EXPECT_TRUE(plat::proc_wait_ended(e.pid, 5000)) << e.pid;
		}
	}
	EXPECT_TRUE(plat::proc_wait_ended(sh, 5000));

	// A process that has ended cannot be ended again; the log says it had
	// ended, not that ending it failed.
	log_capture log;
	EXPECT_FALSE(kill_process(&snap, sh));
	EXPECT_FALSE(process_is_running(sh));
	EXPECT_TRUE(log.has("kill_process: " + std::to_string(sh) + " had already ended")) << log.all();
	EXPECT_FALSE(log.has("kill_process fail")) << log.all();
}

TEST_F(Processes, StartsWithFolderArgumentsAndDesktop)
{
	std::string g = game("start", "game.exe");
	fs::path rec = root / "rec.txt";
	fs::create_directories(root / "work dir");
	std::string line = "\"" + g + "\" --record \"" + rec.string() + "\" \"two words\" --exit";
	uint32_t pid = create_process_on_desktop(nullptr, line.c_str(), (root / "work dir").c_str(), false);
	ASSERT_NE(pid, 0u);
	ASSERT_TRUE(plat::proc_wait_ended(pid, 5000));
	std::ifstream in(rec);
	std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	EXPECT_NE(text.find("arg=two words\n"), std::string::npos) << text;
	EXPECT_NE(text.find("cwd=" + (root / "work dir").string() + "\n"), std::string::npos) << text;

	// The private desktop is its own X display.
	fs::remove(rec);
	plat::desk_define(PRIVATE_DESKTOP_NAME, ":77");
	pid = create_process_argv({g, "--record", rec.string(), "--exit"}, root.c_str(), true);
	ASSERT_NE(pid, 0u);
	ASSERT_TRUE(plat::proc_wait_ended(pid, 5000));
	std::ifstream in2(rec);
	std::string text2((std::istreambuf_iterator<char>(in2)), std::istreambuf_iterator<char>());
	EXPECT_NE(text2.find("display=:77\n"), std::string::npos) << text2;
	plat::desk_define(PRIVATE_DESKTOP_NAME, "");
	EXPECT_EQ(create_process_argv({g, "--exit"}, root.c_str(), true), 0u);

	// No shell: a metacharacter is just part of an argument.
	EXPECT_EQ(create_process_on_desktop(nullptr, "\"/nonexistent/x.exe\" ; touch /tmp/x", "/", false), 0u);
	// An application name replaces the program of the command line.
	pid = create_process_on_desktop(g.c_str(), nullptr, root.c_str(), false);
	ASSERT_NE(pid, 0u);
	started.push_back(pid);
	EXPECT_TRUE(appears(g));
}

// A program started in a session of its own is ended with everything of its
// session: what it started before the TERM, what its trap starts after it,
// a child left behind by a leader that ended first, and a child in a process
// group of its own. The leader stays a zombie until it is ended, so its id
// (the group's and the session's) cannot be taken by another process.
TEST_F(Processes, EndsASessionWithEverythingItStarted)
{
	// $1 is the folder of the records: "early" the pid of a child started
	// before the TERM, "late" one the trap started, "trap" what it wrote.
	const struct {
		const char *name;
		const char *script;
		bool leader_ends; // by itself, before it is ended
		bool own_group;   // "early" leads a process group of its own
		const char *trap;
	} cases[] = {
		{"trap starts a child and exits",
		 "trap 'sleep 1000 & echo $! > \"$1/late\"; echo term > \"$1/trap\"; exit 0' TERM\n"
		 "sleep 1000 & echo $! > \"$1/early\"\nsleep 1000\n",
		 false, false, "term"},
		{"trap starts a child and never ends",
		 "trap 'sleep 1000 & echo $! > \"$1/late\"; echo term > \"$1/trap\"; "
		 "while :; do sleep 0.01; done' TERM\n"
		 "sleep 1000 & echo $! > \"$1/early\"\nsleep 1000\n",
		 false, false, "term"},
		{"TERM ignored, by the children too",
		 "trap '' TERM\nsleep 1000 & echo $! > \"$1/early\"\nsleep 1000\n", false, false, ""},
		{"leader ended, child left",
		 "sleep 1000 & echo $! > \"$1/early\"\n", true, false, ""},
		{"child in a group of its own",
		 "python3 -c 'import os; os.setpgid(0, 0); os.execvp(\"sleep\", [\"sleep\", \"1000\"])' &\n"
		 "echo $! > \"$1/early\"\nsleep 1000\n",
		 false, true, ""},
	};
	const fs::path script = root / "session.sh";
	const fs::path rec = root / "rec";
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fs::remove_all(rec);
		fs::create_directories(rec);
		std::ofstream(script) << "#!/bin/sh\n" << c.script;
		fs::permissions(script, fs::perms::owner_all);

		uint32_t pid = plat::proc_spawn_session({script.string(), rec.string()}, root.string(), "");
		ASSERT_NE(pid, 0u);
		plat::proc_entry e;
		ASSERT_TRUE(plat::proc_read(pid, &e));
		EXPECT_EQ(e.sid, pid);
		EXPECT_EQ(e.pgid, pid);
		uint32_t early = 0;
		ASSERT_TRUE(eventually([&] {
			early = recorded_pid(rec / "early");
			plat::proc_entry child;
			return early != 0 && plat::proc_read(early, &child) && child.sid == pid &&
			       (child.pgid == early) == c.own_group;
		}));
		if (c.leader_ends) {
			// Ended, but held: a zombie whose id no one else can take.
			ASSERT_TRUE(eventually([&] { return !plat::proc_is_running(pid); }));
			ASSERT_TRUE(plat::proc_read(pid, &e));
			EXPECT_TRUE(e.zombie);
			EXPECT_TRUE(plat::proc_is_running(early));
		} else {
			ASSERT_TRUE(eventually([&] { return runs_foreground_sleep(pid, early); }));
		}

		EXPECT_TRUE(plat::proc_end_session(pid, 2000));
		EXPECT_TRUE(eventually([&] { return session_left(pid).empty(); }));
		EXPECT_EQ(session_left(pid), std::vector<uint32_t>{});
		EXPECT_FALSE(plat::proc_is_running(early));
		uint32_t late = recorded_pid(rec / "late");
		if (late)
			EXPECT_FALSE(plat::proc_is_running(late));
		std::string trap;
		std::ifstream(rec / "trap") >> trap;
		EXPECT_EQ(trap, c.trap);
		// Collected, and ended only once.
		EXPECT_TRUE(eventually([&] { return !plat::proc_read(pid, &e); }));
		errno = 0;
		EXPECT_FALSE(plat::proc_end_session(pid, 0));
		EXPECT_EQ(errno, ESRCH);
	}

	// Only what proc_spawn_session started and holds is ended so.
	std::string g = game("plain", "game.exe");
	uint32_t plain = start({g});
	ASSERT_NE(plain, 0u);
	ASSERT_TRUE(appears(g));
	errno = 0;
	EXPECT_FALSE(plat::proc_end_session(plain, 0));
	EXPECT_EQ(errno, ESRCH);
	EXPECT_TRUE(plat::proc_is_running(plain));
}

TEST(CommandLineFirstArg, RefusesWhatDoesNotFit)
{
	char out[16];
	EXPECT_TRUE(command_line_first_arg("\"/a b/c.exe\" x", out, sizeof out));
	EXPECT_STREQ(out, "/a b/c.exe");
	EXPECT_FALSE(command_line_first_arg("/a/very/long/path/x.exe", out, sizeof out));
	EXPECT_FALSE(command_line_first_arg("", out, sizeof out));
}

} // namespace
