// Nothing aborts at exit. A spy preloaded into a program of the tree
// (tests/exit/thread_key_spy.c) writes a line for every thread key that a
// library deletes without having created it: such a library takes another's
// key away (sofia-sip, unloaded, deleted GLib's key 0), and a thread of that
// other library still running then aborts. The test host, started and
// stopped with SIGINT again and again (with its SIP thread running, or
// without), exits 0 each time, and no library of it deletes a key it did
// not make.
#include "child_process.h"
#include "test_wait.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace fs = std::filesystem;

namespace {

struct spy_log {
	fs::path path;
	spy_log()
	{
		char tmpl[] = "/tmp/tolva-key-spy-XXXXXX";
		path = fs::path(mkdtemp(tmpl)) / "deleted";
	}
	~spy_log() { fs::remove_all(path.parent_path()); }
	std::vector<std::string> env() const
	{
		return {std::string("LD_PRELOAD=") + TOLVA_KEY_SPY, "TOLVA_KEY_SPY_LOG=" + path.string()};
	}
	std::string text() const
	{
		std::ifstream in(path);
		return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	}
};

// Runs a program under the spy with its standard error joined to its
// output; the exit code and the output.
int run_spied(const std::vector<std::string> &argv, const spy_log &log, std::string *output)
{
	std::vector<std::string> joined = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
	joined.insert(joined.end(), argv.begin(), argv.end());
	child c;
	if (!c.start(joined, "/", true, log.env()))
		return -2;
	char line[4096];
	while (fgets(line, sizeof line, c.out))
		*output += line;
	return c.wait_exit(120);
}

TEST(ExitKeys, NoLibraryDeletesAKeyItDidNotCreate)
{
	const struct {
		const char *name;
		std::vector<std::string> argv;
		const char *deleter; // the library the spy must name ("" for none)
	} cases[] = {
		// The fault itself, so that the spy is seen to catch it.
		{"sofia never used", {TOLVA_SOFIA_KEY_FIXTURE}, "libsofia-sip-ua"},
		{"sofia's key made first", {TOLVA_SOFIA_KEY_FIXTURE, "owned"}, ""},
		// Programs that link the module's objects without loading it.
		{"rtsp_request_test", {TOLVA_RTSP_REQUEST_TEST}, ""},
		{"launcher_pages_test", {TOLVA_LAUNCHER_PAGES_TEST}, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		spy_log log;
		std::string output;
		EXPECT_EQ(run_spied(c.argv, log, &output), 0) << output;
		const std::string deleted = log.text();
		if (*c.deleter) {
			EXPECT_NE(deleted.find(c.deleter), std::string::npos) << deleted;
		} else {
			EXPECT_EQ(deleted, "");
		}
	}
}

TEST(HostExit, StopsOnSigintTwentyTimesWithoutAbort)
{
	char tmpl[] = "/tmp/tolva-host-exit-XXXXXX";
	const fs::path root = mkdtemp(tmpl);
	const std::shared_ptr<void> remove_root(nullptr, [&](void *) { fs::remove_all(root); });
	spy_log log;
	for (int run = 0; run < 20; run++) {
		// Every other run has an identity, so that the SIP thread (GLib's
		// main loop) runs while the host ends.
		SCOPED_TRACE("run " + std::to_string(run));
		std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1",
						 TOLVA_HOST_EXE, "--module", TOLVA_MODULE_PATH,
						 "--module-data", TOLVA_MODULE_DATA, "--config-dir",
						 (root / "plugin_config").string()};
		if (run % 2) {
			argv.push_back("--uuid");
			argv.push_back("exit-test@127.0.0.1");
		}
		child host;
		ASSERT_TRUE(host.start(argv, root.string(), true, log.env()));
		std::string output;
		bool started = false;
		char line[4096];
		while (!started && fgets(line, sizeof line, host.out)) {
			output += line;
			started = strstr(line, "tolva-host: win-tolva output started") != nullptr;
		}
		ASSERT_TRUE(started) << output;
		ASSERT_EQ(kill(host.pid, SIGINT), 0);
		while (fgets(line, sizeof line, host.out))
			output += line;
		const int rc = host.wait_exit(120);
		ASSERT_TRUE(rc == 0 || rc == 130) << "exit " << rc << "\n" << output;
		EXPECT_EQ(output.find("Unexpected error from C library"), std::string::npos) << output;
	}
	EXPECT_EQ(log.text(), "");
}

} // namespace
