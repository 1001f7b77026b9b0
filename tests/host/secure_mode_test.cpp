// Secure mode on two X displays: the test's own display is the default
// desktop, a second Xvfb the private desktop "brivak". Windows are real
// windows of fixture processes.
#include "secure_mode.h"
#include "../unit/control_messages.h"
#include "../unit/log_capture.h"
#include "../unit/missing_environment.h"
#include "../unit/test_wait.h"
#include "host_fixtures.h"
#include "control.h"
#include "desk.h"
#include "game_launch.h"
#include "game_list.h"
#include "input.h"
#include "guest_view.h"
#include "paired_hosts.h"
#include "proc.h"
#include "process_cleanup.h"
#include "process_start.h"
#include "rtsp_client.h"
#include "../unit/rtsp_test_client.h"
#include "win.h"
#include "xvfb_display.h"

#include <gtest/gtest.h>
#include <util/platform.h>
#include <xcb/xcb.h>
#include <X11/Xauth.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>

namespace fs = std::filesystem;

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
	xcb_connection_t *c = xcb_connect(display.c_str(), nullptr);
	EXPECT_TRUE(shown) << "on " << display << " (connect " << xcb_connection_has_error(c)
			   << ", pid " << pid << " running " << plat::proc_is_running(pid) << ")";
	xcb_disconnect(c);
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

// The window fixture copied under another program name, in a folder of its
// own; the copy goes with the object.
struct named_copy {
	fs::path dir;
	std::string path;
	explicit named_copy(const std::string &name)
	{
		char tmpl[] = "/tmp/secure-copy-XXXXXX";
		dir = mkdtemp(tmpl);
		path = (dir / name).string();
		fs::copy_file(TOLVA_WINDOW_FIXTURE, path);
	}
	~named_copy() { fs::remove_all(dir); }
};

// The exit status of a program run with these variables set in its environment
// (no shell, no X authority handed over by the platform layer).
int run_status(std::vector<std::string> argv, const std::vector<std::string> &env_add)
{
	std::vector<std::string> env = env_add;
	for (char **e = environ; *e; e++) {
		bool replaced = false;
		for (const std::string &a : env_add)
			replaced = replaced || strncmp(*e, a.c_str(), a.find('=') + 1) == 0;
		if (!replaced)
			env.push_back(*e);
	}
	std::vector<char *> args, envp;
	for (std::string &a : argv)
		args.push_back(a.data());
	args.push_back(nullptr);
	for (std::string &e : env)
		envp.push_back(e.data());
	envp.push_back(nullptr);
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
	pid_t pid = -1;
	int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
	posix_spawn_file_actions_destroy(&actions);
	int status = 0;
	if (rc != 0 || waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* The pointer's position on the display's screen. */
/* The display has taken what the host queued for it (as the default or the
 * private desktop's display). */
void input_settled(const std::string &display)
{
	for (const char *desktop : {PLAT_DEFAULT_DESKTOP, PRIVATE_DESKTOP_NAME}) {
		std::string shown;
		if (!plat::desk_display(desktop, &shown) || shown != display)
			continue;
		plat::desk_thread_scope there(desktop);
		plat::input_flush();
	}
}

bool pointer_at(const std::string &display, int *x, int *y)
{
	input_settled(display);
	xcb_connection_t *c = xcb_connect(display.c_str(), nullptr);
	bool ok = false;
	if (!xcb_connection_has_error(c)) {
		xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
		xcb_query_pointer_reply_t *r =
			xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
		if (r) {
			*x = r->root_x;
			*y = r->root_y;
			ok = true;
		}
		free(r);
	}
	xcb_disconnect(c);
	return ok;
}

/* The key of the keysym's character is held down on the display. */
bool key_down(const std::string &display, char letter)
{
	input_settled(display);
	Display *d = XOpenDisplay(display.c_str());
	if (!d)
		return false;
	KeyCode code = XKeysymToKeycode(d, XStringToKeysym(std::string(1, letter).c_str()));
	char keys[32];
	XQueryKeymap(d, keys);
	XCloseDisplay(d);
	return code && (keys[code / 8] & (1 << (code % 8)));
}

bool screen_size(const std::string &display, int *width, int *height)
{
	xcb_connection_t *c = xcb_connect(display.c_str(), nullptr);
	bool ok = !xcb_connection_has_error(c);
	if (ok) {
		xcb_screen_t *s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
		*width = s->width_in_pixels;
		*height = s->height_in_pixels;
	}
	xcb_disconnect(c);
	return ok;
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
	// Secure mode ends the user's browsers wherever they run.
	void SetUp() override { TOLVA_NEEDS_SEALED_PROCESSES(); }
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
	EXPECT_TRUE(eventually([&] { return !plat::proc_is_running(late_explorer); }));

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

// The Linux windows and programs that play the parts of the Windows names:
// panels and docks as the task bar, the store's helper as "Steam", file
// managers, system monitors and GTK and Qt file dialogs on the private
// desktop; what plays no part, or sits on the default desktop, stays.
TEST_F(SecureMode, LinuxWindowsThatPlayThePartsAreHiddenOrEnded)
{
	enum outcome { HIDDEN, ENDED, STAYS };
	const struct {
		const char *name;
		bool on_private;
		std::vector<std::string> args;
		const char *program; // the fixture runs under this name
		outcome want;
	} cases[] = {
		{"a dock", false, {"--type", "DOCK", "--class", "Dock", "--title", "dock"}, "", HIDDEN},
		{"a panel by its class", false, {"--class", "Xfce4-panel", "--title", "xfce4-panel"}, "",
		 HIDDEN},
		{"the store's web helper", false, {"--class", "steamwebhelper", "--title", "Store"}, "",
		 HIDDEN},
		{"a program named like the store", false, {"--class", "Fixture", "--title", "Store"},
		 "steam", HIDDEN},
		{"a file manager on the default desktop", false, {"--class", "Thunar", "--title", "Home"},
		 "", STAYS},
		{"a program named like a file manager", true, {"--class", "Fixture", "--title", "Home"},
		 "nemo", ENDED},
		{"a file manager's class", true, {"--class", "org.gnome.Nautilus", "--title", "Home"}, "",
		 ENDED},
		{"a system monitor", true,
		 {"--class", "Gnome-system-monitor", "--title", "System Monitor"}, "", ENDED},
		{"GTK's file chooser", true,
		 {"--class", "Game", "--title", "Load", "--role", "GtkFileChooserDialog"}, "", ENDED},
		{"Qt's file dialog", true, {"--class", "game", "--type", "DIALOG", "--title", "Save As"},
		 "", ENDED},
		{"another dialog", true, {"--class", "game", "--type", "DIALOG", "--title", "Options"}, "",
		 STAYS},
		{"a dock on the private desktop", true, {"--type", "DOCK", "--title", "dock"}, "", STAYS},
	};
	std::string def = default_display(), priv = second->name;
	std::vector<std::unique_ptr<named_copy>> copies;
	std::vector<uint32_t> pids;
	for (const auto &c : cases) {
		std::vector<std::string> args = c.args;
		if (*c.program) {
			copies.push_back(std::make_unique<named_copy>(c.program));
			args.insert(args.begin(), copies.back()->path);
			uint32_t pid = plat::proc_spawn(args, "/", c.on_private ? priv : def);
			started.push_back(pid);
			EXPECT_TRUE(eventually([&] { return window_visible(c.on_private ? priv : def, pid); }))
				<< c.name;
			pids.push_back(pid);
		} else {
			pids.push_back(window(c.on_private ? priv : def, args));
		}
	}

	enter_secure_mode();
	// Ended by the pass on entering, or at the latest by the watch thread's.
	for (size_t i = 0; i < pids.size(); i++) {
		const auto &c = cases[i];
		SCOPED_TRACE(c.name);
		const std::string &display = c.on_private ? priv : def;
		if (c.want == ENDED) {
			EXPECT_TRUE(ended(pids[i]));
			continue;
		}
		EXPECT_TRUE(plat::proc_is_running(pids[i]));
		EXPECT_EQ(window_visible(display, pids[i]), c.want == STAYS);
	}

	// The task bar's stand-ins come back; the store's windows stay hidden.
	leave_secure_mode();
	for (size_t i = 0; i < pids.size(); i++) {
		const auto &c = cases[i];
		SCOPED_TRACE(c.name);
		if (c.want == ENDED)
			continue;
		bool taskbar = c.args[1] == "DOCK" || c.args[1] == "Xfce4-panel";
		EXPECT_EQ(window_visible(c.on_private ? priv : def, pids[i]), c.want == STAYS || taskbar);
	}
}

// The browsers' Linux programs are ended with the Windows names.
TEST_F(SecureMode, BrowsersOfThisDesktopAreEnded)
{
	std::vector<std::unique_ptr<named_copy>> copies;
	std::vector<uint32_t> pids;
	for (const char *name : {"firefox-esr", "chromium", "chrome", "msedge", "gedit"}) {
		copies.push_back(std::make_unique<named_copy>(name));
		uint32_t pid = plat::proc_spawn({copies.back()->path}, "/", default_display());
		ASSERT_NE(pid, 0u);
		started.push_back(pid);
		pids.push_back(pid);
	}
	ASSERT_TRUE(eventually([&] {
		for (uint32_t pid : pids)
			if (!window_visible(default_display(), pid))
				return false;
		return true;
	}));
	process_list snapshot;
	process_snapshot(&snapshot);
	kill_browsers(&snapshot);
	for (size_t i = 0; i + 1 < pids.size(); i++)
		EXPECT_TRUE(ended(pids[i])) << i;
	EXPECT_TRUE(plat::proc_is_running(pids.back())) << "not a browser";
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

// The session's end forgets the kept desktops; a later session finds them
// again. A private desktop that can be neither opened nor created fails the
// switch, and a guest's visit does not go ahead on the owner's desktop:
// nothing is locked down, the guest is reported to the service and gets
// nothing of that desktop. Until the back-off has passed (or the session
// ends) the next guest is refused at once: no X server is started for it,
// not even one that would start now.
TEST_F(SecureMode, PrivateDesktopThatCannotBeHadRefusesTheGuest)
{
	const fs::path runs = fs::temp_directory_path() / ("xvfb-runs-" + std::to_string(getpid()));
	const std::string exits_at_once = "#!/bin/sh\necho run >> '" + runs.string() + "'\nexit 1\n";
	auto count_runs = [&] {
		std::ifstream in(runs);
		return (int)std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
	};
	const struct {
		const char *name;
		const char *xvfb; // the Xvfb first on PATH; none: no X server program
	} cases[] = {
		{"no X server program", nullptr},
		{"an X server that exits at once", exits_at_once.c_str()},
	};
	std::string def = default_display();
	uint32_t taskbar = window(def, {"--class", "Shell_TrayWnd", "--title", ""});
	uint32_t steam = window(def, {"--class", "SteamWindow", "--title", "Steam"});
	int n = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		secure_mode_session_cleanup();
		plat::desk_define(PRIVATE_DESKTOP_NAME, "");
		std::string token = "tok-refused-" + std::to_string(n++);
		add_guest(token.c_str());
		std::unique_ptr<fake_xvfb> fake;
		std::string path = getenv("PATH");
		if (c.xvfb)
			fake = std::make_unique<fake_xvfb>(c.xvfb);
		else
			setenv("PATH", "/nonexistent", 1);
		EXPECT_FALSE(switch_desktop(1));
		EXPECT_FALSE(private_desktop_active());
		EXPECT_FALSE(enter_secure_mode());
		int tried = count_runs();
		if (c.xvfb)
			EXPECT_GT(tried, 0);
		EXPECT_FALSE(enter_secure_mode());
		EXPECT_EQ(count_runs(), tried) << "an X server was started for the second guest";
		fake.reset();
		setenv("PATH", path.c_str(), 1);
		// Xvfb could start now; the back-off still refuses at once.
		EXPECT_FALSE(enter_secure_mode());
		EXPECT_TRUE(own_private_servers().empty());
		EXPECT_FALSE(private_desktop_active());

		EXPECT_FALSE(is_secure_mode());
		EXPECT_FALSE(private_desktop_active());
		EXPECT_EQ(plat::desk_input_display(), def);
		EXPECT_TRUE(window_visible(def, taskbar));
		EXPECT_TRUE(window_visible(def, steam));
		EXPECT_EQ(guest_view_since(), 0);
		std::string guest_desktop;
		EXPECT_FALSE(guest_desktop_get(&guest_desktop));
		EXPECT_EQ(error_reports(token.c_str()), 1);
		EXPECT_TRUE(log.has("private desktop: cannot be created"));
		EXPECT_TRUE(log.has("the guest's visit does not go ahead"));
	}

	fs::remove(runs);
	plat::desk_define(PRIVATE_DESKTOP_NAME, second->name);
	EXPECT_TRUE(switch_desktop(1));
	EXPECT_TRUE(switch_desktop(0));
	// A new session tries again at once.
	secure_mode_session_cleanup();
	EXPECT_TRUE(enter_secure_mode());
	EXPECT_TRUE(private_desktop_active());
	leave_secure_mode();
}

// What a guest's RTSP client is sent: frames from the one the capture says
// first shows the private desktop on, video from a key frame on; nothing
// before the capture has said it, however late that is, and nothing once the
// default desktop is switched back to. Other clients get everything.
TEST_F(SecureMode, TheGuestViewShowsThePrivateDesktopOnly)
{
	auto guest = std::make_unique<rtsp_client>();
	guest->time_limited = true;
	guest->player = 0;
	auto owner = std::make_unique<rtsp_client>();
	auto invited = std::make_unique<rtsp_client>(); // the owner's second player
	invited->time_limited = true;
	invited->player = 1;
	// A packet of a frame (or of audio) due `us` after `base` (30 frames a
	// second: a frame is 33333 us).
	auto packet = [](int64_t base, int64_t us, bool video, bool key) {
		encoder_packet p = {};
		p.type = video ? OBS_ENCODER_VIDEO : OBS_ENCODER_AUDIO;
		p.timebase_num = 1;
		p.timebase_den = 30;
		p.pts = p.dts = 7;
		p.dts_usec = base / 1000 + us;
		p.keyframe = key;
		return p;
	};
	auto passes = [](rtsp_client *c, const encoder_packet &p) {
		return guest_view_passes(c, p.type == OBS_ENCODER_VIDEO ? 0 : 1, &p);
	};
	// The capture's word: frames due from `due` on show the input desktop
	// of the publication.
	auto capture_tells = [](uint64_t publication, int64_t due) {
		return plat::desk_input_shown(publication, (uint64_t)due);
	};
	auto publication = [] {
		uint64_t p = 0;
		plat::desk_input_display(&p);
		return p;
	};

	ASSERT_TRUE(switch_desktop(0) || !private_desktop_active());
	EXPECT_EQ(guest_view_since(), 0);
	int64_t before = (int64_t)os_gettime_ns();
	EXPECT_FALSE(passes(guest.get(), packet(before, 0, true, true)));
	EXPECT_TRUE(passes(owner.get(), packet(before, 0, true, true)));
	EXPECT_TRUE(passes(invited.get(), packet(before, 0, true, false)));

	// Switched: nothing for the guest until the capture says from which
	// frame on it shows the private desktop, however long that takes.
	ASSERT_TRUE(switch_desktop(1));
	uint64_t first = publication();
	ASSERT_NE(first, 0u);
	EXPECT_EQ(guest_view_since(), 0);
	int64_t shown = before + 400 * 1000000LL; // the capture lags 400 ms
	EXPECT_FALSE(passes(guest.get(), packet(shown, 0, true, true)));
	EXPECT_FALSE(passes(guest.get(), packet(shown, 0, false, false)));
	ASSERT_TRUE(capture_tells(first, shown));
	EXPECT_EQ(guest_view_since(), shown);
	const struct {
		const char *name;
		int64_t us; // after the first frame that shows the private desktop
		bool video, key, sent;
	} sequence[] = {
		{"a key frame (an owner's frame repeated) a frame before", -33333, true, true, false},
		{"audio due before", -20000, false, false, false},
		{"a frame after it that is no key frame", 66666, true, false, false},
		{"a key frame due 3 us early by libobs' rounding", 99997, true, true, true},
		{"the frames that follow", 133333, true, false, true},
		{"audio after it", 133333, false, false, true},
	};
	for (const auto &c : sequence)
		EXPECT_EQ(passes(guest.get(), packet(shown, c.us, c.video, c.key)), c.sent) << c.name;

	// Back to the owner's desktop: whatever comes next waits for the next
	// opening, even frames due before.
	ASSERT_TRUE(switch_desktop(0));
	EXPECT_EQ(guest_view_since(), 0);
	EXPECT_FALSE(passes(guest.get(), packet(shown, 166666, true, false)));
	EXPECT_FALSE(passes(guest.get(), packet(shown, 166666, false, false)));
	EXPECT_TRUE(passes(owner.get(), packet(shown, 166666, true, false)));
	// Reopened: the word about the last switch counts no more, a new word
	// opens the view, and a key frame comes first again.
	ASSERT_TRUE(switch_desktop(1));
	uint64_t second = publication();
	EXPECT_NE(second, first);
	EXPECT_FALSE(capture_tells(first, shown));
	EXPECT_EQ(guest_view_since(), 0);
	int64_t again = shown + 1000 * 1000000LL;
	ASSERT_TRUE(capture_tells(second, again));
	EXPECT_EQ(guest_view_since(), again);
	EXPECT_FALSE(passes(guest.get(), packet(again, 0, true, false)));
	EXPECT_TRUE(passes(guest.get(), packet(again, 33333, true, true)));
	// The send thread's packets alone open the view: the desk layer is
	// asked for the frames after its word (once its watcher has read it),
	// though no frame before it found it.
	ASSERT_TRUE(switch_desktop(0));
	ASSERT_TRUE(switch_desktop(1));
	int64_t third = again + 1000 * 1000000LL;
	EXPECT_FALSE(passes(guest.get(), packet(third, 0, true, true)));
	EXPECT_FALSE(passes(guest.get(), packet(third, 0, true, true))) << "a second client of that frame";
	ASSERT_TRUE(capture_tells(publication(), third));
	int64_t next = 0;
	EXPECT_TRUE(eventually([&] { return passes(guest.get(), packet(third, next += 33333, true, true)); }))
		<< "the word did not open the view";
	EXPECT_EQ(guest_view_since(), third);
	ASSERT_TRUE(switch_desktop(0));
}

// The guests' view holds only while the private desktop's publication as the
// input desktop does: when another client takes the selection, or the X
// connection that holds it drops (after either of which the capture follows
// the owner's desktop), the view is closed at once, and it opens again only
// on the capture's word about the new publication the watch thread makes.
TEST_F(SecureMode, AViewWhosePublicationGoesClosesUntilANewWord)
{
	auto publication = [] {
		uint64_t p = 0;
		plat::desk_input_display(&p);
		return p;
	};
	const std::string def = default_display();
	const struct {
		const char *name;
		bool kill_publisher; // else: take the selection
	} losses[] = {
		{"another client takes the selection", false},
		{"the publishing connection drops", true},
	};
	for (const auto &c : losses) {
		SCOPED_TRACE(c.name);
		ASSERT_TRUE(enter_secure_mode());
		uint64_t first = publication();
		ASSERT_NE(first, 0u);
		ASSERT_TRUE(plat::desk_input_shown(first, os_gettime_ns()));
		ASSERT_GT(guest_view_since(), 0);

		xcb_connection_t *x = xcb_connect(def.c_str(), nullptr);
		ASSERT_FALSE(xcb_connection_has_error(x));
		if (c.kill_publisher) {
			xcb_kill_client(x, (uint32_t)first);
		} else {
			xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
			xcb_window_t w = xcb_generate_id(x);
			xcb_create_window(x, 0, w, screen->root, 0, 0, 1, 1, 0,
					  XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
			const char atom_name[] = "_TOLVA_INPUT_DESKTOP";
			xcb_intern_atom_reply_t *a = xcb_intern_atom_reply(
				x, xcb_intern_atom(x, 0, sizeof atom_name - 1, atom_name), nullptr);
			ASSERT_NE(a, nullptr);
			xcb_set_selection_owner(x, w, a->atom, XCB_CURRENT_TIME);
			free(a);
		}
		// A round trip: the server has done it.
		free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));
		EXPECT_TRUE(eventually([] { return guest_view_since() == 0; }))
			<< "the view stayed open";
		// The old word opens nothing; the watch thread publishes anew.
		plat::desk_input_shown(first, os_gettime_ns());
		EXPECT_EQ(guest_view_since(), 0);
		uint64_t second = 0;
		ASSERT_TRUE(eventually([&] {
			second = publication();
			return second != 0 && second != first;
		})) << "not published again";
		EXPECT_TRUE(log.has("the private desktop was published again"));
		EXPECT_TRUE(private_desktop_active());
		EXPECT_EQ(guest_view_since(), 0) << "opened before the capture's word";
		int64_t due = (int64_t)os_gettime_ns();
		ASSERT_TRUE(plat::desk_input_shown(second, (uint64_t)due));
		EXPECT_EQ(guest_view_since(), due);
		xcb_disconnect(x);
		leave_secure_mode();
		EXPECT_EQ(guest_view_since(), 0);
	}
}

// The carriers' writes of the send thread: the frame fed when each was made.
std::mutex sent_mutex;
std::map<rtsp_client *, std::vector<int64_t>> sent;
std::atomic<int64_t> frame_fed{-1};

int record_write(rtsp_client *c, const uint8_t *, size_t n, int)
{
	std::lock_guard<std::mutex> lock(sent_mutex);
	sent[c].push_back(frame_fed.load());
	return (int)n;
}

std::vector<int64_t> sent_to(rtsp_client *c)
{
	std::lock_guard<std::mutex> lock(sent_mutex);
	return sent[c];
}

void rtsp_command(rtsp_client *c, const std::string &text)
{
	ASSERT_EQ(rtsp_handle_command(c, (const uint8_t *)text.data(), text.size()), 0);
	std::string reply(c->reply, c->reply_len);
	ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << text << reply;
	c->reply_len = 0;
}

// Both streams set up interleaved and played.
void rtsp_play(rtsp_client *c)
{
	const std::string transport = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
	ASSERT_NO_FATAL_FAILURE(rtsp_command(c, "SETUP streamid=video RTSP/1.0\r\n" + transport + "\r\n"));
	const std::string session = "Session: " + std::string(c->session_id) + "\r\n";
	ASSERT_NO_FATAL_FAILURE(
		rtsp_command(c, "SETUP streamid=audio RTSP/1.0\r\n" + session + transport + "\r\n"));
	for (const char *stream : {"video", "audio"})
		ASSERT_NO_FATAL_FAILURE(rtsp_command(
			c, std::string("PLAY streamid=") + stream + " RTSP/1.0\r\n" + session + "\r\n"));
}

// A client of the owner's display holds a server grab while a guest's view
// waits for the capture's word: the send thread, which serves every player,
// goes on sending the owner's player its frames, the guest none. Once the
// grab ends, the capture's word alone opens the guest's view, from the frame
// it names on.
TEST_F(SecureMode, AGrabbedOwnerDisplayDelaysOnlyTheGuestsView)
{
	const std::string def = default_display();
	ASSERT_TRUE(enter_secure_mode());
	uint64_t publication = 0;
	plat::desk_input_display(&publication);
	ASSERT_NE(publication, 0u);
	{
		std::lock_guard<std::mutex> lock(sent_mutex);
		sent.clear();
	}
	carrier_fixture carriers(record_write);
	rtsp_client *guest = carriers.keep(loopback_client(0));
	ASSERT_NE(guest, nullptr);
	guest->time_limited = true;
	rtsp_client *owner = carriers.keep(loopback_client(1));
	ASSERT_NE(owner, nullptr);
	ASSERT_NO_FATAL_FAILURE(rtsp_play(guest));
	ASSERT_NO_FATAL_FAILURE(rtsp_play(owner));
	Display *grabber = XOpenDisplay(def.c_str());
	ASSERT_NE(grabber, nullptr);

	// The send thread: key frames due a thirtieth of a second apart.
	const int64_t base = (int64_t)os_gettime_ns();
	auto due = [base](int64_t frame) { return base + frame * 33333333; };
	std::atomic<bool> feeding{true};
	std::thread send_thread([&] {
		std::vector<uint8_t> idr = {0, 0, 0, 1, 0x65};
		idr.resize(200, 0x11);
		for (int64_t k = 0; feeding; k++) {
			encoder_packet p = {};
			p.type = OBS_ENCODER_VIDEO;
			p.data = idr.data();
			p.size = idr.size();
			p.timebase_num = 1;
			p.timebase_den = 30;
			p.pts = p.dts = k;
			p.dts_usec = due(k) / 1000;
			p.keyframe = true;
			frame_fed = k;
			rtsp_feed_packet("video-encoder", 0, &p);
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		}
	});
	EXPECT_TRUE(eventually([&] { return sent_to(owner).size() >= 10; })) << "the owner got nothing";

	XGrabServer(grabber);
	XSync(grabber, False);
	size_t before = sent_to(owner).size();
	EXPECT_TRUE(eventually([&] { return sent_to(owner).size() >= before + 50; }))
		<< "the owner's frames stopped while its display was grabbed";
	EXPECT_TRUE(sent_to(guest).empty()) << "the guest was sent frames before the capture's word";
	XUngrabServer(grabber);
	XCloseDisplay(grabber);

	int64_t told = frame_fed.load() + 10;
	EXPECT_TRUE(plat::desk_input_shown(publication, (uint64_t)due(told)));
	EXPECT_TRUE(eventually([&] { return !sent_to(guest).empty(); })) << "the word did not open the view";
	feeding = false;
	send_thread.join();
	std::vector<int64_t> to_guest = sent_to(guest);
	if (!to_guest.empty()) {
		EXPECT_GE(to_guest.front(), told) << "the guest was sent a frame due before the word";
	}
	EXPECT_EQ(guest_view_since(), due(told));
	leave_secure_mode();
	EXPECT_EQ(guest_view_since(), 0);
}

// Where input goes is decided for each message from its sender's session,
// never from what the thread handled before: a guest's keyboard and mouse
// reach the private desktop while it is the input desktop and nothing
// otherwise; the owner's reach the owner's desktop, also right after a
// guest on the same thread; and a session's releases at its end go where
// its presses went, whichever thread ends it.
TEST_F(SecureMode, InputGoesWhereItsSendersSessionSays)
{
	using namespace control_messages;
	static std::vector<std::string> acted_on; // the display of each hand-off
	acted_on.clear();
	control_init();
	control_set_call_hook([](const control_call *c) {
		if (strcmp(c->what, "move") == 0 || strcmp(c->what, "key") == 0)
			acted_on.push_back(plat::desk_thread_display());
	});
	control_slot *slot = control_slot_get(0);
	ASSERT_NE(slot, nullptr);
	const std::string def = default_display(), priv = second->name;

	struct step {
		const char *name;
		bool secure;
		bool limited;
		const char *leftover; // the thread's desktop before the message
		const std::string *lands; // nullptr: dropped
	} steps[] = {
		{"the owner before any guest", false, false, "", &def},
		{"a guest outside secure mode", false, true, "", nullptr},
		{"a guest in secure mode", true, true, "", &priv},
		{"the owner while the guest's desktop is shown", true, false, PRIVATE_DESKTOP_NAME, &def},
		{"the guest again, after the owner", true, true, PLAT_DEFAULT_DESKTOP, &priv},
		{"a guest after secure mode", false, true, PRIVATE_DESKTOP_NAME, nullptr},
		{"the owner after the guest", false, false, PRIVATE_DESKTOP_NAME, &def},
	};
	for (const step &c : steps) {
		if (c.secure)
			enter_secure_mode();
		else
			leave_secure_mode();
		ASSERT_EQ(private_desktop_active(), c.secure) << c.name;
		plat::desk_set_thread(c.leftover);
		slot->sender.time_limited = c.limited;
		int dx[2], dy[2], x[2], y[2];
		ASSERT_TRUE(pointer_at(def, &x[0], &y[0]) && pointer_at(priv, &x[1], &y[1]));
		acted_on.clear();
		std::vector<uint8_t> m = move(true, 7, 5);
		control_handle_message(slot, m.data(), (int32_t)m.size());
		ASSERT_TRUE(pointer_at(def, &dx[0], &dy[0]) && pointer_at(priv, &dx[1], &dy[1]));
		for (int i = 0; i < 2; i++) {
			dx[i] -= x[i];
			dy[i] -= y[i];
		}
		EXPECT_EQ(plat::desk_thread(), c.leftover) << c.name << ": the thread keeps nothing";
		if (!c.lands) {
			EXPECT_TRUE(acted_on.empty()) << c.name;
			EXPECT_EQ(dx[0] | dy[0] | dx[1] | dy[1], 0) << c.name;
			continue;
		}
		ASSERT_EQ(acted_on.size(), 1u) << c.name;
		EXPECT_EQ(acted_on[0], *c.lands) << c.name;
		int on = *c.lands == def ? 0 : 1;
		EXPECT_EQ(dx[on], 7) << c.name;
		EXPECT_EQ(dy[on], 5) << c.name;
		EXPECT_EQ(dx[1 - on] | dy[1 - on], 0) << c.name << ": the other desktop moved";
	}

	// Presses and their releases at the end of the session: the guest's on
	// the private desktop, the owner's on its own, whichever thread (with
	// whatever desktop) ends the session.
	const uint8_t vk_a = 0x41;
	struct visit {
		const char *name;
		bool limited;
		const std::string *pressed_on;
		const char *ender_leftover;
	} visits[] = {
		{"a guest", true, &priv, PLAT_DEFAULT_DESKTOP},
		{"the owner after it", false, &def, PRIVATE_DESKTOP_NAME},
	};
	for (const visit &v : visits) {
		if (v.limited)
			enter_secure_mode();
		slot->sender.time_limited = v.limited;
		std::vector<uint8_t> press = key(3, vk_a, 0);
		control_handle_message(slot, press.data(), (int32_t)press.size());
		const std::string &other = *v.pressed_on == def ? priv : def;
		EXPECT_TRUE(key_down(*v.pressed_on, 'a')) << v.name;
		EXPECT_FALSE(key_down(other, 'a')) << v.name;
		std::thread([&] {
			plat::desk_set_thread(v.ender_leftover);
			control_slot_reset(0);
		}).join();
		EXPECT_FALSE(key_down(*v.pressed_on, 'a')) << v.name << ": released where pressed";
		leave_secure_mode();
	}

	control_set_call_hook(nullptr);
	plat::desk_set_thread("");
	slot->sender.time_limited = 0;
	control_slot_reset(0);
	control_cleanup();
}

// Two carriers of one player at once, an owner's and a guest's, each hands
// its own sender with its messages: thousands of messages each from two
// threads, and every move and key of each is handed on on its sender's
// desktop only, with its sender's own values (nothing of one message read
// with another's). What one holds only its own session start or end
// releases, on the desktop it pressed it on; at the end no key is down on
// either display. While the private display is grabbed, the owner's keys
// still reach the owner's display.
TEST_F(SecureMode, TwoSendersOfOnePlayerEachActForThemselves)
{
	using namespace control_messages;
	struct handoff {
		std::string display;
		std::string what;
		int32_t x;
		uint32_t vk;
	};
	static std::mutex seen_mutex;
	static std::vector<handoff> seen;
	seen.clear();
	control_init();
	enter_secure_mode();
	ASSERT_TRUE(private_desktop_active());
	const std::string def = default_display(), priv = second->name;
	control_set_call_hook([](const control_call *c) {
		if (strcmp(c->what, "move") != 0 && strcmp(c->what, "key") != 0)
			return;
		std::lock_guard<std::mutex> lock(seen_mutex);
		seen.push_back({plat::desk_thread_display(), c->what, c->mouse.x, c->key.vk});
	});
	control_slot *slot = control_slot_get(0);
	ASSERT_NE(slot, nullptr);

	struct player {
		const char *name;
		control_sender sender;
		int x_from;      // its moves stay in [x_from, x_from + 20000]
		uint8_t vk;      // its one key
		char letter;
		const std::string *lands;
	} owner = {"the owner", {}, 2000, 0x4F, 'o', &def},
	  guest = {"the guest", {}, 40000, 0x47, 'g', &priv};
	owner.sender.member = guest.sender.member = 1;
	guest.sender.time_limited = 1;
	auto sender_of = [&](const handoff &h) -> player * {
		if (h.what == "key")
			return h.vk == owner.vk ? &owner : h.vk == guest.vk ? &guest : nullptr;
		if (h.x >= owner.x_from && h.x <= owner.x_from + 20000)
			return &owner;
		if (h.x >= guest.x_from && h.x <= guest.x_from + 20000)
			return &guest;
		return nullptr;
	};
	auto send = [&](player &p, const std::vector<uint8_t> &m) {
		control_handle_message_from(slot, &p.sender, m.data(), (int32_t)m.size());
	};

	const int count = 3000;
	auto flood = [&](player &p) {
		send(p, message(0x0305));
		for (int i = 0; i < count; i++) {
			if (i % 10 == 3)
				send(p, key(3, p.vk, 0));
			else if (i % 10 == 4)
				send(p, key(4, p.vk, 0));
			else
				send(p, move(false, p.x_from + (i * 37) % 20000, 1000 + (i * 53) % 60000));
		}
	};
	std::thread a([&] { flood(owner); }), b([&] { flood(guest); });
	a.join();
	b.join();

	size_t moves[2] = {}, keys[2] = {}, astray = 0, unknown = 0;
	{
		std::lock_guard<std::mutex> lock(seen_mutex);
		for (const handoff &h : seen) {
			player *p = sender_of(h);
			if (!p) {
				unknown++;
				continue;
			}
			if (h.display != *p->lands)
				astray++;
			(h.what == "key" ? keys : moves)[p == &guest]++;
		}
	}
	EXPECT_EQ(unknown, 0u) << "hand-offs with values no sender sent";
	EXPECT_EQ(astray, 0u) << "hand-offs on the other sender's desktop";
	EXPECT_EQ(moves[0], count * 8 / 10u);
	EXPECT_EQ(moves[1], count * 8 / 10u);
	EXPECT_EQ(keys[0], count * 2 / 10u);
	EXPECT_EQ(keys[1], count * 2 / 10u);
	for (const std::string *d : {&def, &priv})
		for (char letter : {'o', 'g'})
			EXPECT_FALSE(key_down(*d, letter)) << *d << " " << letter;

	// A client of the private display holds a server grab: the guest's
	// messages are taken at once and wait for its display alone, the
	// owner's reach the owner's display meanwhile, and once the grab ends
	// the guest's arrive there in order.
	{
		Display *g = XOpenDisplay(priv.c_str());
		ASSERT_NE(g, nullptr);
		XGrabServer(g);
		XSync(g, False);
		send(guest, key(3, guest.vk, 0));
		for (int i = 0; i < 100; i++)
			send(guest, move(false, guest.x_from + i * 100, 5000 + i * 500));
		send(guest, key(4, guest.vk, 0));
		send(guest, move(false, guest.x_from + 777, 33333));
		send(owner, key(3, owner.vk, 0));
		EXPECT_TRUE(key_down(def, 'o')) << "the owner's key waited for the grabbed display";
		send(owner, key(4, owner.vk, 0));
		EXPECT_FALSE(key_down(def, 'o'));
		XUngrabServer(g);
		XCloseDisplay(g);
	}
	int gx = -1, gy = -1, width = 0, height = 0;
	ASSERT_TRUE(pointer_at(priv, &gx, &gy) && screen_size(priv, &width, &height));
	EXPECT_EQ(gx, (int)(((int64_t)(guest.x_from + 777) * width + 32768) >> 16))
		<< "the guest's last move is not where its pointer ended";
	EXPECT_EQ(gy, (int)(((int64_t)33333 * height + 32768) >> 16));
	for (const std::string *d : {&def, &priv})
		for (char letter : {'o', 'g'})
			EXPECT_FALSE(key_down(*d, letter)) << *d << " " << letter << " after the grab";

	// Each holds its key; the other's session start and end leave it.
	send(owner, key(3, owner.vk, 0));
	send(guest, key(3, guest.vk, 0));
	ASSERT_TRUE(key_down(def, 'o') && key_down(priv, 'g'));
	EXPECT_FALSE(key_down(def, 'g') || key_down(priv, 'o'));
	send(guest, message(0x0305));
	EXPECT_TRUE(key_down(def, 'o')) << "the guest's session start released the owner's key";
	EXPECT_FALSE(key_down(priv, 'g')) << "the guest's session start kept its own key";
	send(guest, key(3, guest.vk, 0));
	send(owner, message(0x0305));
	EXPECT_TRUE(key_down(priv, 'g')) << "the owner's session start released the guest's key";
	EXPECT_FALSE(key_down(def, 'o'));
	send(owner, key(3, owner.vk, 0));
	// The owner's end, from another thread whose desktop is the private
	// one, releases the owner's key on the owner's desktop alone.
	std::thread([&] {
		plat::desk_set_thread(PRIVATE_DESKTOP_NAME);
		control_sender_release(&owner.sender);
	}).join();
	EXPECT_FALSE(key_down(def, 'o')) << "the owner's end left its key down";
	EXPECT_TRUE(key_down(priv, 'g')) << "the owner's end released the guest's key";
	std::thread([&] {
		plat::desk_set_thread(PLAT_DEFAULT_DESKTOP);
		control_sender_release(&guest.sender);
	}).join();
	EXPECT_FALSE(key_down(priv, 'g')) << "the guest's end left its key down";
	EXPECT_EQ(owner.sender.held, nullptr);
	EXPECT_EQ(guest.sender.held, nullptr);

	control_set_call_hook(nullptr);
	leave_secure_mode();
	control_slot_reset(0);
	control_cleanup();
}

TEST_F(SecureMode, AMissingPrivateDesktopIsCreatedAndEndsWithTheSession)
{
	secure_mode_session_cleanup();
	plat::desk_define(PRIVATE_DESKTOP_NAME, "");
	std::string def = default_display();
	EXPECT_EQ(plat::desk_input_display(), def);

	enter_secure_mode();
	ASSERT_TRUE(private_desktop_active());
	std::string made;
	ASSERT_TRUE(plat::desk_display(PRIVATE_DESKTOP_NAME, &made));
	EXPECT_NE(made, def);
	EXPECT_NE(made, second->name);
	EXPECT_TRUE(log.has("private desktop created on display " + made));
	int w = 0, h = 0, dw = 0, dh = 0;
	ASSERT_TRUE(screen_size(made, &w, &h));
	ASSERT_TRUE(screen_size(def, &dw, &dh));
	EXPECT_EQ(w, dw);
	EXPECT_EQ(h, dh);
	EXPECT_EQ(plat::desk_input_display(), made);

	// A program started for the private desktop shows its window there.
	uint32_t game = create_process_argv({TOLVA_WINDOW_FIXTURE, "--title", "game"}, "/", true);
	ASSERT_NE(game, 0u);
	started.push_back(game);
	EXPECT_TRUE(eventually([&] { return window_visible(made, game); }));
	EXPECT_FALSE(window_visible(def, game));

	leave_secure_mode();
	EXPECT_EQ(plat::desk_input_display(), def);
	// Still there until the session ends.
	EXPECT_TRUE(plat::desk_open(PRIVATE_DESKTOP_NAME));
	secure_mode_session_cleanup();
	EXPECT_FALSE(plat::desk_display(PRIVATE_DESKTOP_NAME, &made));
	xcb_connection_t *c = xcb_connect(made.c_str(), nullptr);
	EXPECT_TRUE(xcb_connection_has_error(c)) << made << " still answers";
	xcb_disconnect(c);

	// A later session makes a new one.
	EXPECT_TRUE(switch_desktop(1));
	EXPECT_TRUE(plat::desk_display(PRIVATE_DESKTOP_NAME, &made));
	EXPECT_EQ(plat::desk_input_display(), made);
	secure_mode_session_cleanup();
	EXPECT_EQ(plat::desk_input_display(), def);
}

// The entries of an X authority file: family, address, display number and
// cookie.
struct auth_entry {
	unsigned family;
	std::string address, number, data;
};
std::vector<auth_entry> auth_entries(const std::string &path)
{
	std::vector<auth_entry> list;
	FILE *f = fopen(path.c_str(), "rbe");
	if (!f)
		return list;
	while (Xauth *a = XauReadAuth(f)) {
		list.push_back({a->family, std::string(a->address, a->address_length),
				std::string(a->number, a->number_length), std::string(a->data, a->data_length)});
		XauDisposeAuth(a);
	}
	fclose(f);
	return list;
}

// The private X server accepts only clients with its cookie: this process
// and the programs started on it. The cookie lives in owner-only files; its
// entry names this host's local display, as xauth writes it. The process's
// XAUTHORITY is set once and stays: after the server the file behind it
// holds no cookie of it.
TEST_F(SecureMode, ThePrivateXServerRefusesClientsWithoutItsCookie)
{
	secure_mode_session_cleanup();
	plat::desk_define(PRIVATE_DESKTOP_NAME, "");
	enter_secure_mode();
	ASSERT_TRUE(private_desktop_active());
	std::string made;
	ASSERT_TRUE(plat::desk_display(PRIVATE_DESKTOP_NAME, &made));

	// This process's own connections.
	xcb_connection_t *c = xcb_connect(made.c_str(), nullptr);
	EXPECT_FALSE(xcb_connection_has_error(c));
	xcb_disconnect(c);
	// A client of this process that presents no cookie.
	xcb_auth_info_t none = {};
	c = xcb_connect_to_display_with_auth_info(made.c_str(), &none, nullptr);
	EXPECT_TRUE(xcb_connection_has_error(c)) << "a client without the cookie got in";
	xcb_disconnect(c);
	// Local programs without it, and with it.
	EXPECT_NE(run_status({"xdpyinfo", "-display", made}, {"XAUTHORITY=/dev/null"}), 0);
	const char *own = getenv("XAUTHORITY");
	ASSERT_NE(own, nullptr);
	EXPECT_EQ(run_status({"xdpyinfo", "-display", made}, {"XAUTHORITY=" + std::string(own)}), 0);
	// A program started on the private desktop gets it: its window shows.
	uint32_t game = create_process_argv({TOLVA_WINDOW_FIXTURE, "--title", "game"}, "/", true);
	ASSERT_NE(game, 0u);
	started.push_back(game);
	EXPECT_TRUE(eventually([&] { return window_visible(made, game); }));

	// Owner-only files in an owner-only folder.
	fs::path file = own, folder = file.parent_path();
	struct stat st;
	ASSERT_EQ(stat(file.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	ASSERT_EQ(stat(folder.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0700u);
	for (const auto &entry : fs::directory_iterator(folder)) {
		ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
	}

	// The cookie's entry: FamilyLocal, this host's name, the display's
	// number.
	char host[256] = "";
	gethostname(host, sizeof host - 1);
	std::string number = made.substr(made.rfind(':') + 1);
	std::vector<auth_entry> entries = auth_entries(own);
	ASSERT_FALSE(entries.empty());
	EXPECT_EQ(entries[0].family, (unsigned)FamilyLocal);
	EXPECT_EQ(entries[0].address, host);
	EXPECT_EQ(entries[0].number, number);
	EXPECT_EQ(entries[0].data.size(), 16u);
	for (const auth_entry &e : entries)
		EXPECT_NE(e.family, (unsigned)FamilyWild);

	std::string cookie = entries[0].data;
	std::string path = own;
	secure_mode_session_cleanup();
	// The same XAUTHORITY, without the ended server's cookie.
	const char *now = getenv("XAUTHORITY");
	ASSERT_NE(now, nullptr);
	EXPECT_EQ(std::string(now), path);
	for (const auth_entry &e : auth_entries(path))
		EXPECT_NE(e.data, cookie);
	for (const auto &entry : fs::directory_iterator(folder))
		EXPECT_EQ(entry.path().filename(), "host") << "a server's file stays";

	// The next server's cookie comes into the same file.
	enter_secure_mode();
	ASSERT_TRUE(private_desktop_active());
	now = getenv("XAUTHORITY");
	ASSERT_NE(now, nullptr);
	EXPECT_EQ(std::string(now), path);
	ASSERT_TRUE(plat::desk_display(PRIVATE_DESKTOP_NAME, &made));
	c = xcb_connect(made.c_str(), nullptr);
	EXPECT_FALSE(xcb_connection_has_error(c));
	xcb_disconnect(c);
	EXPECT_EQ(run_status({"xdpyinfo", "-display", made}, {"XAUTHORITY=" + path}), 0);
	secure_mode_session_cleanup();
}

// A private X server that ends during a visit is noticed: the guest's view
// closes, the default desktop is the input desktop again, the guest is
// reported, and the next guest gets a new private desktop.
TEST_F(SecureMode, APrivateXServerThatEndsIsMadeAnew)
{
	secure_mode_session_cleanup();
	plat::desk_define(PRIVATE_DESKTOP_NAME, "");
	std::string def = default_display();
	add_guest("tok-lost");
	ASSERT_TRUE(enter_secure_mode());
	std::vector<uint32_t> servers = own_private_servers();
	ASSERT_EQ(servers.size(), 1u);
	// The capture said from which frame on it shows the private desktop.
	uint64_t publication = 0;
	plat::desk_input_display(&publication);
	ASSERT_TRUE(plat::desk_input_shown(publication, os_gettime_ns()));
	EXPECT_GT(guest_view_since(), 0);

	kill((pid_t)servers[0], SIGKILL);
	EXPECT_TRUE(eventually([] { return !private_desktop_active(); }));
	EXPECT_EQ(guest_view_since(), 0);
	EXPECT_EQ(plat::desk_input_display(), def);
	std::string guest_desktop;
	EXPECT_FALSE(guest_desktop_get(&guest_desktop));
	EXPECT_TRUE(log.has("the private desktop's X server ended"));
	EXPECT_EQ(error_reports("tok-lost"), 1);
	// Only a guest's request makes the new one: neither a launch of a game
	// meant for it (it runs under the game list's lock) nor the second
	// player's request does.
	ASSERT_TRUE(is_secure_mode());
	game_info meant = {};
	meant.capture_kind = GAME_CAPTURE_GAME;
	EXPECT_FALSE(prepare_game_desktop(&meant));
	EXPECT_FALSE(meant.on_private_desktop);
	std::thread([] { attach_thread_to_active_desktop(); }).join();
	EXPECT_TRUE(own_private_servers().empty()) << "an X server was started";
	EXPECT_FALSE(private_desktop_active());

	ASSERT_TRUE(enter_secure_mode());
	EXPECT_TRUE(private_desktop_active());
	EXPECT_TRUE(plat::desk_open(PRIVATE_DESKTOP_NAME));
	EXPECT_NE(plat::desk_input_display(), def);
	EXPECT_EQ(own_private_servers().size(), 1u);
	secure_mode_session_cleanup();
	EXPECT_TRUE(own_private_servers().empty());
}

} // namespace
