// The idle duties driven tick by tick (no clock): leaving secure mode, the
// busy and idle hooks as real processes, the service check with auto-close
// of a real game process, the reboot asked of a stand-in logind on a private
// bus, the input-device hang check (on purpose and in a real blocking open)
// and the monitor check on the display's RandR outputs.
#include "idle_duties.h"
#include "../unit/process_session.h"
#include "../unit/log_capture.h"
#include "../unit/missing_environment.h"
#include "../unit/test_text.h"
#include "../unit/test_wait.h"
#include "host_fixtures.h"
#include "logind_stand_in.h"
#include "../peer/service_stub.h"
#include "game_list.h"
#include "host.h"
#include "paired_hosts.h"
#include "plugin_settings.h"
#include "proc.h"
#include "secure_mode.h"
#include "sys.h"

#include <gtest/gtest.h>
#include <obs-module.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string.h>
#include <thread>

extern "C" void obs_module_set_pointer(obs_module_t *module);

namespace fs = std::filesystem;

namespace {

fs::path root;
logind_stand_in *logind;

std::string fixture_copy(const char *folder, const char *name)
{
	fs::create_directories(root / folder);
	fs::path p = root / folder / name;
	fs::copy_file(TOLVA_FAKE_GAME, p, fs::copy_options::overwrite_existing);
	return p.string();
}

std::string idle_hook() { return (root / "hooks/idle-hook").string(); }
std::string busy_hook() { return (root / "hooks/busy-hook").string(); }
std::string game_exe() { return (root / "g/game.exe").string(); }

// config.ini with both hooks on, then `extra`; read again at the next use.
void write_config(const std::string &extra, bool hooks = true)
{
	std::ofstream out(root / "plugin_config/win-tolva/config.ini");
	if (hooks)
		out << "[hook]\nenable_hook_idle=1\nhook_idle=" << idle_hook()
		    << " --record " << (root / "idle.txt").string() << "\nenable_hook_busy=1\nhook_busy="
		    << busy_hook() << "\n";
	out << extra;
	out.close();
	plugin_settings_reset_for_test();
}

void ticks(int count)
{
	for (int i = 0; i < count; i++)
		activity_tick(false);
}

// Idle ticks come faster than any probe of the input devices ends: these
// give each probe the time to end, as half a second does on a host.
void settled_ticks(int count)
{
	for (int i = 0; i < count; i++) {
		activity_tick(false);
		ASSERT_TRUE(eventually([] { return !idle_dinput_check_running(); }));
	}
}

uint32_t hook_pid(bool idle)
{
	uint32_t i = 0, b = 0;
	idle_hook_pids(&i, &b);
	return idle ? i : b;
}

// The hook thread has carried out every hook request made so far.
bool hooks_settled()
{
	return eventually([] { return !idle_hooks_pending(); });
}

class Idle : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		char tmpl[] = "/tmp/idle-host-XXXXXX";
		root = mkdtemp(tmpl);
		fixture_copy("hooks", "idle-hook");
		fixture_copy("hooks", "busy-hook");
		fixture_copy("g", "game.exe");
		fs::create_directories(root / "plugin_config/win-tolva");
		fs::create_directories(root / "input");
		write_config("");
		logind = new logind_stand_in;
		ASSERT_TRUE(logind->start_bus()) << logind->why();

		host_options opts;
		opts.config_dir = (root / "plugin_config").string();
		opts.module_path = TOLVA_MODULE_PATH;
		opts.module_data = TOLVA_MODULE_DATA;
		opts.games = {{"g-idle", "Idle:" + root.string() + "/g:game.exe"}};
		ASSERT_TRUE(host_startup(opts));
		// This test's copy of the module code reads the loaded module's
		// configuration folder and works on the host's scenes.
		obs_module_set_pointer(obs_get_module("win-tolva"));
		game_session_init();
		obs_scene_t *scene = obs_get_scene_by_name("g-idle");
		ASSERT_NE(scene, nullptr);
		add_game_info_by_scene(scene);
		obs_scene_release(scene);
	}

	static void TearDownTestSuite()
	{
		idle_duties_stop_hooks();
		for (const std::string &p : {idle_hook(), busy_hook(), game_exe()})
			for (uint32_t pid : running(p))
				plat::proc_terminate(pid);
		game_session_cleanup();
		host_shutdown();
		delete logind;
		logind = nullptr;
		fs::remove_all(root);
	}

	void SetUp() override
	{
		write_config("");
		// Ends the hooks a test left running and empties their slots.
		activity_tick(true);
		call_hook_on_idle_end();
		call_hook_on_busy_end();
		ASSERT_TRUE(hooks_settled());
		idle_hook_grace_for_test(0);
		idle_duties_reset_for_test();
		paired_hosts_reset();
		ASSERT_TRUE(logind->start_logind(false)) << logind->why();
		plat::sys_set_version(true, false);
		plat::sys_reset_monitors();
		plat::sys_set_input_dir((root / "input").string());
		plat::sys_set_privilege_failure(plat::SYS_PRIV_NONE, 0);
		log.clear();
	}

	void TearDown() override
	{
		plat::sys_set_dinput_hang(false);
		EXPECT_TRUE(eventually([] { return !idle_dinput_check_running(); }));
	}

	log_capture log;
};

TEST_F(Idle, SecureModeIsLeftEveryTwiceTheSetSeconds)
{
	TOLVA_NEEDS_SEALED_PROCESSES();
	struct {
		const char *seconds;
		int period;
	} cases[] = {
		{"30", 60},
		{"0", 120},
		{"-5", 120},          // no meaning below zero: the default minute
		{"-2147483648", 120}, // twice this overflows 32 bits
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.seconds);
		write_config(std::string("[secure]\nleave_secure_mode_seconds=") + c.seconds + "\n",
			     false);
		idle_duties_reset_for_test();
		for (int round = 1; round <= 2; round++) {
			enter_secure_mode();
			ticks(c.period - 1);
			EXPECT_TRUE(is_secure_mode()) << "round " << round;
			ticks(1);
			EXPECT_FALSE(is_secure_mode()) << "round " << round;
		}
		activity_tick(true);
	}
}

TEST_F(Idle, BusyHookEndsAfterThirtySecondsAndStartsAtTheNextMessage)
{
	ticks(59);
	activity_tick(true);
	EXPECT_FALSE(log.has("call_hook_on_busy"));
	EXPECT_EQ(hook_pid(false), 0u);
	EXPECT_TRUE(running(busy_hook()).empty());

	ticks(60);
	EXPECT_EQ(log.count("call_hook_on_busy_end"), 1u);
	EXPECT_FALSE(log.has("call_hook_on_busy_start"));
	// A stray copy of the hook's program is ended when the hook starts.
	uint32_t stray = plat::proc_spawn({busy_hook()}, "/", "");
	ASSERT_NE(stray, 0u);
	activity_tick(true);
	EXPECT_EQ(log.count("call_hook_on_busy_start"), 1u);
	ASSERT_TRUE(hooks_settled());
	uint32_t pid = hook_pid(false);
	EXPECT_NE(pid, 0u);
	EXPECT_TRUE(plat::proc_wait_ended(stray, 5000));
	EXPECT_TRUE(eventually([&] { return running(busy_hook()) == std::vector<uint32_t>{pid}; }));
	EXPECT_FALSE(log.has("call_hook_on_idle"));

	ticks(60);
	EXPECT_TRUE(plat::proc_wait_ended(pid, 5000));
	ASSERT_TRUE(hooks_settled());
	EXPECT_EQ(hook_pid(false), 0u);
}

TEST_F(Idle, ServiceCheckClosesGamesAndRebootsAtSixHundred)
{
	struct {
		const char *name;
		const char *config;
		bool auto_close;
		bool reboot;
	} cases[] = {
		{"auto close, reboot", "", true, true},
		{"reboots disabled", "[reboot]\ndisabled=1\n", true, false},
		{"force disabled, no auto close", "[reboot]\nforce_disabled=1\n", false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		write_config(c.config);
		idle_duties_reset_for_test();
		ASSERT_TRUE(logind->start_logind(false)) << logind->why();
		log.clear();
		set_auto_close(c.auto_close);
		uint32_t game = plat::proc_spawn({game_exe()}, root.string(), "");
		ASSERT_NE(game, 0u);
		ASSERT_TRUE(eventually([&] { return !running(game_exe()).empty(); }));
		set_reboot_requested();

		ticks(599);
		EXPECT_TRUE(idle_reboot_requested());
		EXPECT_TRUE(logind->calls().empty());
		EXPECT_EQ(hook_pid(true), 0u);
		ticks(1);
		EXPECT_FALSE(idle_reboot_requested());
		if (c.auto_close)
			EXPECT_TRUE(plat::proc_wait_ended(game, 5000));
		else
			EXPECT_TRUE(plat::proc_is_running(game));
		if (c.reboot) {
			EXPECT_EQ(logind->calls(), std::vector<std::string>{"Reboot interactive=false"});
			EXPECT_TRUE(log.has("reboot ordered"));
		} else {
			EXPECT_TRUE(logind->calls().empty());
			EXPECT_TRUE(log.has("reboot scheduled but disabled"));
		}
		// The idle hook runs from 300 s of idleness to the next message.
		EXPECT_EQ(log.count("call_hook_on_idle_start"), 1u);
		ASSERT_TRUE(hooks_settled());
		uint32_t idle = hook_pid(true);
		EXPECT_NE(idle, 0u);
		EXPECT_TRUE(plat::proc_is_running(idle));
		activity_tick(true);
		EXPECT_TRUE(log.has("call_hook_on_idle_end"));
		EXPECT_TRUE(plat::proc_wait_ended(idle, 5000));
		ASSERT_TRUE(hooks_settled());
		EXPECT_EQ(hook_pid(true), 0u);
		plat::proc_terminate(game);
		// The busy hook the message started.
		call_hook_on_busy_end();
	}
}

TEST_F(Idle, FailingPrivilegeStepsLeaveTheHostRunning)
{
	struct {
		plat::sys_privilege_step step;
		uint32_t error;
		const char *printed;
	} cases[] = {
		{plat::SYS_PRIV_NONE, 0, ""},
		{plat::SYS_PRIV_OPEN_TOKEN, 5, ""},
		{plat::SYS_PRIV_LOOKUP, 1313, "LookupPrivilegeValue error: 1313\n"},
		{plat::SYS_PRIV_ADJUST, 5, "AdjustTokenPrivileges error: 5\n"},
		{plat::SYS_PRIV_NOT_ALL_ASSIGNED, 1300,
		 "The token does not have the specified privilege. \n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.step);
		ASSERT_TRUE(logind->start_logind(false)) << logind->why();
		plat::sys_set_privilege_failure(c.step, c.error);
		testing::internal::CaptureStdout();
		reboot_host();
		fflush(stdout);
		EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
		EXPECT_EQ(logind->calls().size(), c.step == plat::SYS_PRIV_NONE ? 1u : 0u);
	}
}

TEST_F(Idle, DirectInputCheckThatHangsRequestsAReboot)
{
	struct {
		const char *name;
		bool hang;
		bool win8;
		bool started;
		bool found;
	} cases[] = {
		{"hang", true, true, true, true},
		{"finishes in time", false, true, true, false},
		{"Windows 7", true, false, false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		idle_duties_reset_for_test();
		paired_hosts_reset();
		add_guest("tok");
		plat::sys_set_version(c.win8, false);
		plat::sys_set_dinput_hang(c.hang);
		log.clear();

		ticks(500);
		EXPECT_EQ(log.has("check_direct_input start"), c.started);
		if (!c.hang)
			EXPECT_TRUE(eventually([] { return !idle_dinput_check_running(); }));
		ticks(49);
		EXPECT_FALSE(log.has("directinput hang found"));
		ticks(1);
		EXPECT_EQ(log.has("directinput hang found, rebooting"), c.found);
		EXPECT_EQ(idle_reboot_requested(), c.found);
		EXPECT_EQ(error_reports("tok"), c.found ? 1 : 0);

		plat::sys_set_dinput_hang(false);
		EXPECT_TRUE(eventually([] { return !idle_dinput_check_running(); }));
		ASSERT_TRUE(logind->start_logind(false)) << logind->why();
		ticks(50);
		EXPECT_EQ(logind->calls().size(), c.found ? 1u : 0u);
		activity_tick(true);
		call_hook_on_busy_end();
	}
	plat::sys_set_version(true, false);
}

// The threads of this process that run an input probe.
size_t probe_threads()
{
	size_t n = 0;
	for (const auto &task : fs::directory_iterator("/proc/self/task")) {
		std::string name;
		std::getline(std::ifstream(task.path() / "comm"), name);
		n += name == "input-probe";
	}
	return n;
}

// A probe that never returns is the only one: the duties every 250 s start
// no other beside it, across idle periods broken by activity, and its hang
// is reported once. Reboots are held back, so the host stays idle. Once the
// probe returns, the next duty probes again.
TEST_F(Idle, AHungInputProbeIsTheOnlyOneAndIsReportedOnce)
{
	write_config("[reboot]\ndisabled=1\n", false);
	add_guest("tok");
	plat::sys_set_dinput_hang(true);
	for (int period = 0; period < 3; period++) {
		ticks(2000);
		activity_tick(true);
	}
	EXPECT_EQ(log.count("check_direct_input start"), 1u);
	EXPECT_EQ(probe_threads(), 1u);
	EXPECT_EQ(log.count("directinput hang found, rebooting"), 1u);
	EXPECT_EQ(error_reports("tok"), 1);
	EXPECT_TRUE(log.has("reboot scheduled but disabled"));

	plat::sys_set_dinput_hang(false);
	EXPECT_TRUE(eventually([] { return !idle_dinput_check_running() && probe_threads() == 0; }));
	ticks(500);
	EXPECT_EQ(log.count("check_direct_input start"), 2u);
	EXPECT_TRUE(eventually([] { return !idle_dinput_check_running(); }));
	ticks(100);
	EXPECT_EQ(log.count("directinput hang found, rebooting"), 1u);
	activity_tick(true);
	call_hook_on_busy_end();
	write_config("");
}

TEST_F(Idle, WinDiscMonitorIsReportedOnce)
{
	add_guest("tok");
	plat::sys_set_monitors({"\\\\.\\DISPLAY1", "\\\\.\\WINDISC2"});
	ticks(60);
	EXPECT_EQ(log.count("WinDisc found, rebooting"), 1u);
	EXPECT_TRUE(idle_reboot_requested());
	EXPECT_EQ(error_reports("tok"), 1);
	ticks(60);
	EXPECT_EQ(log.count("WinDisc found, rebooting"), 2u);
	EXPECT_EQ(error_reports("tok"), 1);
	activity_tick(true);
	call_hook_on_busy_end();
}

// Each cause of a reboot, held back or not by the settings, against a
// stand-in logind that grants or refuses it; the host goes on either way.
TEST_F(Idle, RebootsReachLogindUnlessHeldBack)
{
	const std::string fifo = (root / "input/event0").string();
	std::unique_ptr<ServiceStub> stub;
	struct cause {
		const char *name;
		std::function<void()> make; // leaves a reboot pending
		std::function<void()> undo;
	};
	const cause by_service = {
		"ordered by the service",
		[&] {
			stub = std::make_unique<ServiceStub>();
			ASSERT_TRUE(stub->start()) << stub->why();
			add_guest("tok");
			// The check's answer orders the reboot; it is held until
			// the tick that sent the check is over.
			stub->plan(R"({"answers": [{"reply": {"reboot_in": 0}, "hold": "go"}]})");
			settled_ticks(600);
			EXPECT_FALSE(idle_reboot_requested());
			std::ofstream(stub->root() / "go");
			ASSERT_TRUE(eventually([] { return idle_reboot_requested(); }))
				<< "the service's reboot order was not taken";
		},
		[&] { stub.reset(); },
	};
	const cause lost_monitor = {
		"after a lost monitor",
		[] {
			plat::sys_set_monitors({});
			ticks(60);
			ASSERT_TRUE(idle_reboot_requested());
		},
		[] { plat::sys_reset_monitors(); },
	};
	const cause input_hang = {
		"after an input device that hangs",
		[&] {
			// A device node whose open does not return (a FIFO
			// without a writer) holds the probe for real.
			ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
			ticks(550);
			ASSERT_TRUE(log.has("directinput hang found, rebooting"));
			ASSERT_TRUE(idle_reboot_requested());
		},
		[&] {
			// A writer's open lets a probe waiting in the node's open
			// through; one that has not reached its open yet refuses the
			// writer (no reader), so it is opened until no probe runs.
			EXPECT_TRUE(eventually([&] {
				int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
				if (fd >= 0)
					close(fd);
				return !idle_dinput_check_running();
			}));
			fs::remove(fifo);
		},
	};
	struct {
		const cause &why;
		const char *config;
		bool refuse;
		const char *logged;
		size_t calls;
	} cases[] = {
		{by_service, "", false, "reboot ordered", 1},
		{lost_monitor, "", false, "reboot ordered", 1},
		{input_hang, "", false, "reboot ordered", 1},
		{lost_monitor, "[reboot]\ndisabled=1\n", false, "reboot scheduled but disabled", 0},
		{input_hang, "[reboot]\nforce_disabled=1\n", false, "reboot scheduled but disabled", 0},
		{by_service, "", true,
		 "reboot refused: GDBus.Error:org.freedesktop.DBus.Error.AccessDenied", 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.why.name) + " " + c.config + (c.refuse ? "refused" : ""));
		write_config(c.config, false);
		idle_duties_reset_for_test();
		paired_hosts_reset();
		ASSERT_TRUE(logind->start_logind(c.refuse)) << logind->why();
		log.clear();

		ASSERT_NO_FATAL_FAILURE(c.why.make());
		EXPECT_TRUE(logind->calls().empty());
		// The pending reboot waits for the next multiple of 600 ticks.
		for (int i = 0; i < 600 && idle_reboot_requested(); i++)
			activity_tick(false);
		EXPECT_FALSE(idle_reboot_requested());
		EXPECT_TRUE(log.has(c.logged)) << log.all();
		EXPECT_EQ(logind->calls(),
			  std::vector<std::string>(c.calls, "Reboot interactive=false"));
		c.why.undo();

		// The host goes on: the next idle period has nothing to reboot
		// for (its input probe given the time to end), and a message is
		// still taken.
		settled_ticks(600);
		EXPECT_EQ(logind->calls().size(), c.calls) << log.all();
		activity_tick(true);
		EXPECT_FALSE(idle_reboot_requested());
	}
	write_config("");
}

// Without logind on the bus, or without a bus, the reboot is refused and
// logged; nothing else happens.
TEST_F(Idle, ARebootWithoutLogindIsLoggedAsRefused)
{
	logind->stop_logind();
	reboot_host();
	EXPECT_TRUE(log.has("reboot refused: ")) << log.all();
	const char *bus = getenv("DBUS_SYSTEM_BUS_ADDRESS");
	std::string saved = bus ? bus : "";
	setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
	log.clear();
	reboot_host();
	EXPECT_TRUE(log.has("reboot refused: cannot reach the system bus")) << log.all();
	setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
}

// The monitors are the X display's RandR outputs: Xvfb has one, "screen".
// A display without outputs is a lost monitor; an unreachable one lists none.
TEST_F(Idle, MonitorsAreTheRandrOutputsOfTheDisplay)
{
	const char *display = getenv("DISPLAY");
	ASSERT_NE(display, nullptr);
	std::vector<std::string> outputs;
	ASSERT_TRUE(plat::sys_randr_outputs(display, &outputs)) << "no RandR on " << display;
	EXPECT_EQ(outputs, std::vector<std::string>{"screen"});
	EXPECT_EQ(plat::sys_monitors(), outputs);
	EXPECT_FALSE(plat::sys_randr_outputs(":4095", &outputs));
	EXPECT_TRUE(outputs.empty());

	ticks(60);
	EXPECT_FALSE(log.has("WinDisc"));
	EXPECT_FALSE(idle_reboot_requested());

	plat::sys_set_monitors({});
	EXPECT_EQ(plat::sys_monitors(), std::vector<std::string>{"WinDisc"});
	plat::sys_set_monitors({"HDMI-1 (DELL U2415)"});
	EXPECT_EQ(plat::sys_monitors(), std::vector<std::string>{"HDMI-1 (DELL U2415)"});
	activity_tick(true);
	call_hook_on_busy_end();
}

// The monitor's own name from its EDID: the 0xFC descriptor wherever it
// stands, cut at the line feed, trailing blanks dropped.
TEST_F(Idle, MonitorNameIsReadFromTheEdid)
{
	struct {
		const char *name;
		int slot; // descriptor 0..3, -1 for none
		std::string text;
		size_t len;
		const char *want;
	} cases[] = {
		{"first descriptor", 0, "DELL U2415\n  ", 128, "DELL U2415"},
		{"last descriptor", 3, "LG TV\n       ", 256, "LG TV"},
		{"thirteen characters", 1, "ABCDEFGHIJKLM", 128, "ABCDEFGHIJKLM"},
		{"no name", -1, "", 128, ""},
		{"short block", 0, "X\n", 100, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<uint8_t> edid(256, 0);
		for (int d = 0; d < 4; d++)
			edid[54 + 18 * d + 3] = 0x10; // dummy descriptors
		if (c.slot >= 0) {
			uint8_t *d = &edid[54 + 18 * c.slot];
			d[3] = 0xFC;
			for (size_t i = 0; i < 13; i++)
				d[5 + i] = i < c.text.size() ? (uint8_t)c.text[i] : ' ';
		}
		EXPECT_EQ(plat::sys_edid_monitor_name(edid.data(), c.len), c.want);
	}
}

// The input probe opens each evdev node of the device folder: no folder and
// files that are no event nodes make no devices and no wait; a node whose
// open blocks keeps it waiting until the node answers.
TEST_F(Idle, InputProbeOpensTheEventDevices)
{
	plat::sys_set_input_dir((root / "missing").string());
	EXPECT_TRUE(plat::sys_dinput_probe().empty());

	fs::path dir = root / "input";
	std::ofstream(dir / "mouse0") << "";
	std::ofstream(dir / "event1") << ""; // opens, but answers no name
	ASSERT_EQ(mkfifo((dir / "eventx").c_str(), 0600), 0);
	plat::sys_set_input_dir(dir.string());
	EXPECT_TRUE(plat::sys_dinput_probe().empty());

	ASSERT_EQ(mkfifo((dir / "event7").c_str(), 0600), 0);
	std::atomic<bool> done{false};
	std::thread probe([&] {
		plat::sys_dinput_probe();
		done = true;
	});
	// It stays in the open until a writer comes: it has not ended before
	// each try to open the writing end (once one succeeds, the probe is let
	// through and may end at once).
	ASSERT_TRUE(eventually([&] {
		EXPECT_FALSE(done.load());
		int fd = open((dir / "event7").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
		if (fd < 0)
			return false;
		close(fd);
		return true;
	}));
	probe.join();
	EXPECT_TRUE(done.load());
	for (const char *f : {"mouse0", "event1", "eventx", "event7"})
		fs::remove(dir / f);
}

// An ended hook may clean up: it and its children are asked to end (TERM),
// so a shell's trap runs once its foreground child is gone; a hook that
// ignores TERM (its child inherits that) is ended outright after a short
// grace. None leaves anything running, not even a child that its trap
// started after the TERM.
TEST_F(Idle, EndedHookMayCleanUpOnTerm)
{
	const struct {
		const char *name;
		const char *trap;
		bool cleans_up;
	} cases[] = {
		{"trap", "echo cleaned-up > \"$1\"; exit 0", true},
		{"trap that starts a child",
		 "sleep 1000 & echo $! > \"$1.late\"; echo cleaned-up > \"$1\"; exit 0", true},
		{"ignores TERM", "", false},
	};
	const fs::path script = root / "hooks/term-hook";
	const fs::path marker = root / "cleaned.txt";
	const fs::path late_record = root / "cleaned.txt.late";
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		{
			std::ofstream out(script);
			out << "#!/bin/sh\ntrap '" << c.trap << "' TERM\nsleep 1000\n";
		}
		fs::permissions(script, fs::perms::owner_all);
		fs::remove(marker);
		fs::remove(late_record);
		write_config("[hook]\nenable_hook_busy=1\nhook_busy=" + script.string() + " " +
				     marker.string() + "\n",
			     false);
		ticks(60);
		activity_tick(true);
		ASSERT_TRUE(hooks_settled());
		uint32_t hook = hook_pid(false);
		ASSERT_NE(hook, 0u);
		// The hook waits on its foreground child.
		uint32_t child = 0;
		ASSERT_TRUE(eventually([&] {
			for (const plat::proc_entry &e : plat::proc_snapshot())
				if (e.ppid == hook && e.image_name == "sleep")
					child = e.pid;
			return child != 0;
		}));

		ticks(60);
		ASSERT_TRUE(hooks_settled());
		EXPECT_EQ(hook_pid(false), 0u);
		EXPECT_TRUE(plat::proc_wait_ended(hook, 5000));
		EXPECT_TRUE(plat::proc_wait_ended(child, 5000));
		std::string cleaned;
		std::ifstream(marker) >> cleaned;
		EXPECT_EQ(cleaned, c.cleans_up ? "cleaned-up" : "");
		EXPECT_TRUE(eventually([&] { return session_left(hook).empty(); }));
		EXPECT_EQ(session_left(hook), std::vector<uint32_t>{});
		if (uint32_t late = recorded_pid(late_record))
			EXPECT_FALSE(plat::proc_is_running(late));
	}
}

// The first message after idleness is handled at once, whatever the idle
// hook does with its TERM: the carrier only asks for the idle hook's end and
// the busy hook's start, and the hook thread does both, in that order. The
// idle hook is ended with everything it started, before its TERM or in its
// trap, also when it ended first and left a child behind.
TEST_F(Idle, MessageAfterIdlenessDoesNotWaitForTheIdleHook)
{
	// $1 is the folder of the records: "early" the pid of a child started
	// before the TERM, "late" one the trap started, "trap" what it wrote.
	const struct {
		const char *name;
		const char *trap;
		bool leader_ends; // the hook ends by itself before the message
		bool held;        // the trap waits for "go", given after the message
		int grace_ms;     // 0: the usual
		const char *trap_record;
	} cases[] = {
		{"trap that waits, then cleans up",
		 "sleep 1000 & echo $! > \"$1/late\"; echo term > \"$1/trap\"; "
		 "while [ ! -e \"$1/go\" ]; do sleep 0.01; done; echo done >> \"$1/trap\"; exit 0",
		 false, true, 60000, "term\ndone\n"},
		{"trap that never ends",
		 "sleep 1000 & echo $! > \"$1/late\"; echo term > \"$1/trap\"; "
		 "while :; do sleep 0.01; done",
		 false, false, 0, "term\n"},
		{"hook ended, child ignoring TERM left", "", true, false, 0, ""},
	};
	const fs::path script = root / "hooks/trap-hook";
	const fs::path rec = root / "trap-records";
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fs::remove_all(rec);
		fs::create_directories(rec);
		std::ofstream(script) << "#!/bin/sh\ntrap '" << c.trap << "' TERM\n"
				      << "sleep 1000 & echo $! > \"$1/early\"\n"
				      << (c.leader_ends ? "" : "sleep 1000\n");
		fs::permissions(script, fs::perms::owner_all);
		write_config("[hook]\nenable_hook_idle=1\nhook_idle=" + script.string() + " " +
				     rec.string() + "\nenable_hook_busy=1\nhook_busy=" + busy_hook() +
				     "\n",
			     false);
		idle_hook_grace_for_test(c.grace_ms);
		log.clear();

		ticks(600);
		ASSERT_TRUE(hooks_settled());
		uint32_t hook = hook_pid(true);
		ASSERT_NE(hook, 0u);
		uint32_t early = 0;
		ASSERT_TRUE(eventually([&] { return (early = recorded_pid(rec / "early")) != 0; }));
		if (c.leader_ends)
			ASSERT_TRUE(eventually([&] { return !plat::proc_is_running(hook); }));
		else
			ASSERT_TRUE(eventually([&] { return runs_foreground_sleep(hook, early); }));
		EXPECT_EQ(hook_pid(false), 0u);

		activity_tick(true);
		EXPECT_EQ(log.count("call_hook_on_idle_end"), 1u);
		EXPECT_EQ(log.count("call_hook_on_busy_start"), 1u);
		if (c.held) {
			// The message has been handled, and the trap runs: it
			// cannot end before "go", given only now. The busy hook
			// waits for the idle hook's end.
			ASSERT_TRUE(eventually(
				[&] { return test_text::read_file(rec / "trap") == "term\n"; }));
			EXPECT_TRUE(plat::proc_is_running(hook));
			EXPECT_TRUE(idle_hooks_pending());
			EXPECT_EQ(hook_pid(false), 0u);
			EXPECT_TRUE(running(busy_hook()).empty());
			std::ofstream(rec / "go");
		}
		ASSERT_TRUE(hooks_settled());
		EXPECT_EQ(hook_pid(true), 0u);
		uint32_t busy = hook_pid(false);
		EXPECT_NE(busy, 0u);
		EXPECT_TRUE(eventually([&] { return running(busy_hook()) == std::vector<uint32_t>{busy}; }));
		// Nothing the idle hook started is left.
		EXPECT_TRUE(eventually([&] { return session_left(hook).empty(); }));
		EXPECT_EQ(session_left(hook), std::vector<uint32_t>{});
		EXPECT_FALSE(plat::proc_is_running(early));
		if (uint32_t late = recorded_pid(rec / "late"))
			EXPECT_FALSE(plat::proc_is_running(late));
		EXPECT_EQ(test_text::read_file(rec / "trap"), c.trap_record);

		call_hook_on_busy_end();
		ASSERT_TRUE(hooks_settled());
	}
}

TEST_F(Idle, EmptyOrMissingHookRunsNothing)
{
	struct {
		const char *command_line;
		bool end_mode;
	} cases[] = {
		{"", false},
		{"", true},
		{"/nonexistent/hook --x", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.command_line);
		uint32_t slot = 4242424;
		run_hook(&slot, c.command_line, c.end_mode);
		EXPECT_EQ(slot, 0u);
	}

	write_config("[hook]\nenable_hook_idle=1\nhook_idle=\n", false);
	ticks(600);
	EXPECT_TRUE(log.has("call_hook_on_idle_start"));
	ASSERT_TRUE(hooks_settled());
	EXPECT_EQ(hook_pid(true), 0u);
	EXPECT_TRUE(running(idle_hook()).empty());
}

} // namespace
