// The idle duties driven tick by tick (no clock): leaving secure mode, the
// busy and idle hooks as real processes, the service check with auto-close
// of a real game process, the recorded reboot, the DirectInput hang check
// and the monitor check.
#include "idle_duties.h"
#include "../unit/log_capture.h"
#include "../unit/test_wait.h"
#include "host_fixtures.h"
#include "game_list.h"
#include "host.h"
#include "paired_hosts.h"
#include "plugin_settings.h"
#include "proc.h"
#include "secure_mode.h"
#include "sys.h"

#include <gtest/gtest.h>
#include <obs-module.h>

#include <filesystem>
#include <fstream>
#include <string.h>

extern "C" void obs_module_set_pointer(obs_module_t *module);

namespace fs = std::filesystem;

namespace {

fs::path root;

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

uint32_t hook_pid(bool idle)
{
	uint32_t i = 0, b = 0;
	idle_hook_pids(&i, &b);
	return idle ? i : b;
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
		write_config("");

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
		for (const std::string &p : {idle_hook(), busy_hook(), game_exe()})
			for (uint32_t pid : running(p))
				plat::proc_terminate(pid);
		game_session_cleanup();
		host_shutdown();
		fs::remove_all(root);
	}

	void SetUp() override
	{
		write_config("");
		// Ends the hooks a test left running and empties their slots.
		activity_tick(true);
		call_hook_on_idle_end();
		call_hook_on_busy_end();
		idle_duties_reset_for_test();
		paired_hosts_reset();
		plat::sys_clear_reboots();
		plat::sys_set_version(true, false);
		plat::sys_set_monitors({"\\\\.\\DISPLAY1"});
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
	uint32_t pid = hook_pid(false);
	EXPECT_NE(pid, 0u);
	EXPECT_TRUE(plat::proc_wait_ended(stray, 5000));
	EXPECT_TRUE(eventually([&] { return running(busy_hook()) == std::vector<uint32_t>{pid}; }));
	EXPECT_FALSE(log.has("call_hook_on_idle"));

	ticks(60);
	EXPECT_TRUE(plat::proc_wait_ended(pid, 5000));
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
		plat::sys_clear_reboots();
		log.clear();
		set_auto_close(c.auto_close);
		uint32_t game = plat::proc_spawn({game_exe()}, root.string(), "");
		ASSERT_NE(game, 0u);
		ASSERT_TRUE(eventually([&] { return !running(game_exe()).empty(); }));
		set_reboot_requested();

		ticks(599);
		EXPECT_TRUE(idle_reboot_requested());
		EXPECT_TRUE(plat::sys_reboots().empty());
		EXPECT_EQ(hook_pid(true), 0u);
		ticks(1);
		EXPECT_FALSE(idle_reboot_requested());
		if (c.auto_close)
			EXPECT_TRUE(plat::proc_wait_ended(game, 5000));
		else
			EXPECT_TRUE(plat::proc_is_running(game));
		auto reboots = plat::sys_reboots();
		if (c.reboot) {
			ASSERT_EQ(reboots.size(), 1u);
			EXPECT_EQ(reboots[0].flags, 6u);
			EXPECT_EQ(reboots[0].reason, 0x80020003u);
		} else {
			EXPECT_TRUE(reboots.empty());
			EXPECT_TRUE(log.has("reboot scheduled but disabled"));
		}
		// The idle hook runs from 300 s of idleness to the next message.
		EXPECT_EQ(log.count("call_hook_on_idle_start"), 1u);
		uint32_t idle = hook_pid(true);
		EXPECT_NE(idle, 0u);
		EXPECT_TRUE(plat::proc_is_running(idle));
		activity_tick(true);
		EXPECT_TRUE(log.has("call_hook_on_idle_end"));
		EXPECT_TRUE(plat::proc_wait_ended(idle, 5000));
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
		plat::sys_clear_reboots();
		plat::sys_set_privilege_failure(c.step, c.error);
		testing::internal::CaptureStdout();
		reboot_host();
		fflush(stdout);
		EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
		EXPECT_EQ(plat::sys_reboots().size(), c.step == plat::SYS_PRIV_NONE ? 1u : 0u);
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
		plat::sys_clear_reboots();
		ticks(50);
		EXPECT_EQ(plat::sys_reboots().size(), c.found ? 1u : 0u);
		activity_tick(true);
		call_hook_on_busy_end();
	}
	plat::sys_set_version(true, false);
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
	EXPECT_EQ(hook_pid(true), 0u);
	EXPECT_TRUE(running(idle_hook()).empty());
}

} // namespace
