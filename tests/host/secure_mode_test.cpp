// Secure mode on two X displays: the test's own display is the default
// desktop, a second Xvfb the private desktop "brivak". Windows are real
// windows of fixture processes.
#include "secure_mode.h"
#include "../unit/log_capture.h"
#include "../unit/test_wait.h"
#include "host_fixtures.h"
#include "desk.h"
#include "paired_hosts.h"
#include "proc.h"
#include "process_start.h"
#include "win.h"
#include "xvfb_display.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <stdlib.h>
#include <string.h>

namespace {

std::string default_display()
{
	const char *d = getenv("DISPLAY");
	return d ? d : "";
}

// A fixture window on the display; its pid once the window shows.
uint32_t open_window(const std::string &display, std::vector<std::string> args)
{
	args.insert(args.begin(), TOLVA_WINDOW_FIXTURE);
	uint32_t pid = plat::proc_spawn(args, "/", display);
	EXPECT_NE(pid, 0u);
	bool shown = eventually([&] {
		for (const plat::window_info &w : plat::win_list(display))
			if (w.pid == pid && w.visible)
				return true;
		return false;
	});
	EXPECT_TRUE(shown);
	return pid;
}

bool window_visible(const std::string &display, uint32_t pid)
{
	for (const plat::window_info &w : plat::win_list(display))
		if (w.pid == pid)
			return w.visible;
	return false;
}

bool ended(uint32_t pid)
{
	return plat::proc_wait_ended(pid, 5000);
}

class SecureMode : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// Like the host application, hold the default display open: an
		// Xvfb without clients resets and refuses connections meanwhile.
		host_connection = xcb_connect(nullptr, nullptr);
		ASSERT_FALSE(xcb_connection_has_error(host_connection));
		second = new xvfb_display;
		ASSERT_FALSE(second->name.empty()) << "no second Xvfb";
		plat::desk_define(PRIVATE_DESKTOP_NAME, second->name);
	}
	static void TearDownTestSuite()
	{
		plat::desk_define(PRIVATE_DESKTOP_NAME, "");
		delete second;
		second = nullptr;
		xcb_disconnect(host_connection);
	}
	void TearDown() override
	{
		for (uint32_t pid : started)
			plat::proc_terminate(pid);
		plat::desk_set_input_failure(0);
		paired_hosts_reset();
	}
	uint32_t window(const std::string &display, std::vector<std::string> args)
	{
		uint32_t pid = open_window(display, std::move(args));
		started.push_back(pid);
		return pid;
	}

	static xvfb_display *second;
	static xcb_connection_t *host_connection;
	std::vector<uint32_t> started;
	log_capture log;
};

xvfb_display *SecureMode::second;
xcb_connection_t *SecureMode::host_connection;

// Runs first: nothing has switched yet in this process.
TEST_F(SecureMode, FirstSwitchToDefaultSwitchesAndASecondDoesNot)
{
	EXPECT_FALSE(is_secure_mode());
	EXPECT_TRUE(switch_desktop(0));
	EXPECT_TRUE(log.has("switch_desktop 0 success"));
	EXPECT_FALSE(switch_desktop(0));
	EXPECT_FALSE(switch_desktop(2));
	EXPECT_FALSE(private_desktop_active());
}

TEST_F(SecureMode, EnterHidesClosesAndSwitches)
{
	std::string def = default_display(), priv = second->name;
	uint32_t taskbar = window(def, {"--class", "Shell_TrayWnd", "--title", ""});
	uint32_t steam = window(def, {"--class", "SteamWindow", "--title", "Steam"});
	uint32_t viewer = window(def, {"--class", "TeamViewer", "--title", "Remote"});
	uint32_t explorer_on_default = window(def, {"--class", "CabinetWClass", "--title", "Docs"});
	uint32_t explorer = window(priv, {"--class", "CabinetWClass", "--title", "Docs"});
	uint32_t taskmgr = window(priv, {"--class", "Other", "--title", "TaskManagerWindow"});
	uint32_t dialog =
		window(priv, {"--class", "#32770", "--title", "Open", "--child-class", "SHELLDLL_DefView"});
	uint32_t plain_dialog = window(priv, {"--class", "#32770", "--title", "Question"});
	uint32_t game = window(priv, {"--class", "GameWindow", "--title", "Game"});

	enter_secure_mode();
	EXPECT_TRUE(is_secure_mode());
	EXPECT_TRUE(log.has("switch_desktop 1 success"));
	EXPECT_TRUE(private_desktop_active());
	EXPECT_EQ(plat::desk_input(), PRIVATE_DESKTOP_NAME);
	EXPECT_EQ(plat::desk_thread_display(), priv);

	// Hidden, not ended.
	EXPECT_FALSE(window_visible(def, taskbar));
	EXPECT_FALSE(window_visible(def, steam));
	EXPECT_FALSE(window_visible(def, viewer));
	EXPECT_TRUE(plat::proc_is_running(steam));
	EXPECT_TRUE(plat::proc_is_running(viewer));
	// Closed on the private desktop only.
	EXPECT_TRUE(ended(explorer));
	EXPECT_TRUE(ended(taskmgr));
	EXPECT_TRUE(ended(dialog));
	EXPECT_TRUE(plat::proc_is_running(explorer_on_default));
	EXPECT_TRUE(plat::proc_is_running(plain_dialog));
	EXPECT_TRUE(plat::proc_is_running(game));
	EXPECT_TRUE(window_visible(priv, game));

	// A second enter changes nothing: no switch, no pass over the windows.
	size_t switches = log.count("switch_desktop");
	uint32_t late_explorer = window(priv, {"--class", "ExploreWClass", "--title", "Late"});
	enter_secure_mode();
	EXPECT_EQ(log.count("switch_desktop"), switches);
	EXPECT_TRUE(private_desktop_active());

	// A thread of the second player follows to the active desktop.
	std::string thread_display;
	std::thread([&] {
		attach_thread_to_active_desktop();
		thread_display = plat::desk_thread_display();
	}).join();
	EXPECT_EQ(thread_display, priv);

	// The watch thread's next pass ends the late file manager.
	EXPECT_TRUE(eventually([&] { return !plat::proc_is_running(late_explorer); }, 10));

	leave_secure_mode();
	EXPECT_FALSE(is_secure_mode());
	EXPECT_TRUE(log.has("switch_desktop 0 success"));
	EXPECT_EQ(plat::desk_input(), PLAT_DEFAULT_DESKTOP);
	EXPECT_TRUE(window_visible(def, taskbar));
	// Leaving again outside secure mode leaves the task bar alone.
	plat::win_hide(plat::win_find("Shell_TrayWnd", "", def), def);
	leave_secure_mode();
	EXPECT_FALSE(window_visible(def, taskbar));
}

TEST_F(SecureMode, LockedInputDesktopIsReportedAndTheSwitchStillTried)
{
	add_guest("tok-a");
	plat::desk_set_input_failure(plat::DESK_ERROR_ACCESS_DENIED);
	EXPECT_TRUE(switch_desktop(1));
	EXPECT_EQ(error_reports("tok-a"), 1);
	// One report per guest, however often the desktop is found locked.
	EXPECT_TRUE(switch_desktop(0));
	EXPECT_EQ(error_reports("tok-a"), 1);

	plat::desk_set_input_failure(0);
	add_guest("tok-b");
	EXPECT_TRUE(switch_desktop(1));
	EXPECT_EQ(error_reports("tok-b"), 0);
	EXPECT_TRUE(switch_desktop(0));
}

TEST_F(SecureMode, PrivateDesktopThatCannotBeHadFailsTheSwitch)
{
	// The session's end forgets the kept desktops; a later session finds
	// them again, and without a private desktop the switch fails.
	secure_mode_session_cleanup();
	plat::desk_define(PRIVATE_DESKTOP_NAME, "");
	EXPECT_FALSE(switch_desktop(1));
	EXPECT_FALSE(private_desktop_active());
	enter_secure_mode();
	EXPECT_TRUE(is_secure_mode());
	EXPECT_FALSE(private_desktop_active());
	leave_secure_mode();

	plat::desk_define(PRIVATE_DESKTOP_NAME, second->name);
	EXPECT_TRUE(switch_desktop(1));
	EXPECT_TRUE(switch_desktop(0));
}

} // namespace
