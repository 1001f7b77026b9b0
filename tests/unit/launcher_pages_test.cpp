// The launcher's pages, page stack and controller, driven by calling their
// slots: count-downs, mouse releases, the Steam choice, the sharing check's
// answer, path expansion, the rebuilt launch command and the launch file.
#include "../unit/launcher_qt_main.h"
#include "brivak_launcher_basic.h"
#include "center_window.h"
#include "kit/ftitle_bar.h"
#include "kit/web_ax_browser.h"
#include "launch_file.h"
#include "server_host_config.h"
#include "steam_page.h"
#include "welcome_page.h"

#include <QCloseEvent>
#include <QDir>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QUrl>

#include <fstream>

// Reaches the controller's members and private slots directly, so a test can set up state and read
// results without clicking through the window. The getters that return references, such as
// exePath(), let a test assign values.
struct BrivakLauncherBasicProbe {
	BrivakLauncherBasic *w;
	CenterWindow *center() { return w->centerWindow; }
	QString &launcherCmd() { return w->launcherCmd; }
	QString &launcherCmdOverride() { return w->launcherCmdOverride; }
	QString &exePath() { return w->exePath; }
	QString &appId() { return w->appId; }
	QString cloudUser() { return w->cloudUser; }
	QString cloudPassword() { return w->cloudPassword; }
	QString cloudCacheDir() { return w->cloudCacheDir; }
	QString cloudBackupDir() { return w->cloudBackupDir; }
	QString localSaveArchive() { return w->localSaveArchive; }
	QString localDir() { return w->localDir; }
	// The welcome page's status label is where the controller puts its messages, so this text
	// reflects the latest one.
	QString intro() { return w->centerWindow->getWelcomePage()->getStatusLabel()->text(); }
	// Calls the slot with an empty second argument, as if the sharing check had replied with only
	// this body.
	void tokenLoadFinished(const QString &text) { w->tokenLoadFinished(text, QString()); }
	void buildLauncerCmd() { w->buildLauncerCmd(); }
};

namespace {

// Pages with their counter and mouse handler in reach.
struct Welcome : WelcomePage {
	using BlankPage::counter;
	using WelcomePage::mouseReleaseEvent;
};
struct Steam : SteamPage {
	using BlankPage::counter;
};

// Builds a left-button release at (5,5) and hands it straight to the page's handler, with no event
// loop involved.
void release(Welcome &page)
{
	QMouseEvent e(QEvent::MouseButtonRelease, QPointF(5, 5), Qt::LeftButton, Qt::NoButton,
		      Qt::NoModifier);
	page.mouseReleaseEvent(&e);
}

TEST(LauncherPages, WelcomeCountDownFromThirtyGivesOneNextStep)
{
	Welcome page;
	QSignalSpy next(&page, &WelcomePage::nextStep);
	QSignalSpy ticks(&page, &WelcomePage::countDown);
	// Starting and then stopping the timer means no tick ever fires by itself. Each
	// onCountDownSlot call then counts as exactly one tick.
	page.startCountDown();
	page.stopCountDown(); // the test ticks by hand
	for (int n = 30; n >= 1; n--) {
		page.onCountDownSlot();
		EXPECT_EQ(page.getLaunchNowButton()->text(), QString("Launch Now(%1)").arg(n));
	}
	EXPECT_EQ(next.count(), 0);
	page.onCountDownSlot(); // 0: the default choice
	EXPECT_EQ(next.count(), 1);
	EXPECT_EQ(page.getLaunchNowButton()->text(), "Launched");
	// The same tick cycles the status dots.
	EXPECT_EQ(page.getStatusLabel()->text(), "Now Launching.");
	for (int i = 0; i < 5; i++)
		page.onCountDownSlot();
	EXPECT_EQ(next.count(), 1);
	// 30 ticks down to 1, one tick that reaches 0, and five more: every tick emits countDown,
	// including those after the launch.
	EXPECT_EQ(ticks.count(), 36);
	// The status dots keep cycling.
	EXPECT_TRUE(page.getStatusLabel()->text().startsWith("Now Launching."));
}

// A click launches at once, whatever the counter shows. Later ticks only say "Launching" and cycle
// the dots from one dot, and even a counter of 0 emits no second nextStep.
TEST(LauncherPages, LaunchNowClickedThenTicks)
{
	Welcome page;
	QSignalSpy next(&page, &WelcomePage::nextStep);
	page.startCountDown();
	page.stopCountDown();
	page.counter = 20;
	page.getLaunchNowButton()->click();
	EXPECT_EQ(next.count(), 1);
	EXPECT_EQ(page.getLaunchNowButton()->text(), "Launched");
	const char *const dots[] = {"Now Launching.", "Now Launching..", "Now Launching..."};
	for (int i = 0; i < 3; i++) {
		page.onCountDownSlot();
		EXPECT_EQ(page.getLaunchNowButton()->text(), "Launching");
		EXPECT_EQ(page.getStatusLabel()->text(), dots[i]);
	}
	page.counter = 0;
	page.onCountDownSlot();
	EXPECT_EQ(next.count(), 1);
}

TEST(LauncherPages, CloudSaveStopsTheCountDown)
{
	Welcome page;
	QSignalSpy next(&page, &WelcomePage::nextStep);
	QSignalSpy cloud(&page, &WelcomePage::cloudSave);
	page.startCountDown();
	// The second argument is left empty here: the test only needs the button to be usable.
	page.setCloudSaveEnabled(true, "");
	page.getCloudSaveButton()->click();
	EXPECT_EQ(cloud.count(), 1);
	// A cloud sync in progress must not be interrupted by an automatic launch, so the timer is
	// stopped and the launch button is disabled.
	EXPECT_FALSE(page.countDownActive());
	EXPECT_EQ(page.getStatusLabel()->text(), "Now syncing cloud save...");
	EXPECT_FALSE(page.getLaunchNowButton()->isEnabled());
	EXPECT_EQ(next.count(), 0);
}

TEST(LauncherPages, MouseReleaseShortensTheCountDown)
{
	struct Case {
		int before, after;
	} cases[] = {{30, 20}, {25, 15}, {11, 1}, {10, 1}, {8, 1}, {2, 1}, {1, 1}, {0, 0}, {-3, -3}};
	for (const Case &c : cases) {
		Welcome page;
		page.counter = c.before;
		// One wait cursor is pushed before each release. Whatever the count, the release must pop
		// exactly that one level.
		QGuiApplication::setOverrideCursor(Qt::WaitCursor);
		release(page);
		EXPECT_EQ(page.counter, c.after) << c.before;
		EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr) << "one level removed";
	}
}

TEST(LauncherPages, CycleEllipsis)
{
	// As these cases show, in a text that ends with dots every run of one, two or three dots moves
	// on one step, with three wrapping back to one. A text ending in a blank, or one with no dots,
	// is returned unchanged.
	const char *const cases[][2] = {
		{"Now Launching...", "Now Launching."},
		{"Now Launching.", "Now Launching.."},
		{"Now Launching..", "Now Launching..."},
		{"Now downloading perfect save... ", "Now downloading perfect save... "},
		{"No dot", "No dot"},
		{"a.b.", "a..b.."},
		{"x...y...", "x.y."},
		{"", ""},
	};
	for (auto &c : cases)
		EXPECT_EQ(BlankPage::cycleEllipsis(c[0]), QString(c[1])) << c[0];
}

TEST(LauncherPages, SteamCountDownChoosesTheAvailableAccountOnce)
{
	// Runs once with the local account usable and once without it. The count-down always ends on
	// whichever choice is available, and its label shows the remaining count.
	for (bool local : {true, false}) {
		Steam page;
		QSignalSpy localSpy(&page, &SteamPage::localAccount);
		QSignalSpy ownSpy(&page, &SteamPage::ownAccount);
		page.setLocalAccountEnabled(local);
		if (!local)
			EXPECT_EQ(page.getLocalAccountButton()->text(), "No local account");
		page.startCountDown();
		page.stopCountDown();
		for (int n = 30; n >= 1; n--)
			page.onCountDownSlot();
		EXPECT_EQ(local ? page.getLocalAccountButton()->text() : page.getOwnAccountButton()->text(),
			  local ? "Use local account(1)" : "Use your own account(1)");
		for (int i = 0; i < 4; i++)
			page.onCountDownSlot();
		// Four more ticks after the label shows (1) emit the chosen signal once and never the
		// other one.
		EXPECT_EQ(localSpy.count(), local ? 1 : 0);
		EXPECT_EQ(ownSpy.count(), local ? 0 : 1);
	}
}

// Page indexes in the stack: 0 at start, 2 for the Steam page. Showing a page starts its
// count-down and stops that of the page it replaces. The status text goes only to the page being
// shown.
TEST(LauncherPages, OnlyTheShownPageCountsDown)
{
	CenterWindow center;
	EXPECT_EQ(center.currentIndex(), 0);
	center.showWelcomePage();
	EXPECT_TRUE(center.getWelcomePage()->countDownActive());
	EXPECT_FALSE(center.getSteamPage()->countDownActive()) << "a page not shown starts nothing";
	center.showSteamPage(true);
	EXPECT_EQ(center.currentIndex(), 2);
	EXPECT_TRUE(center.getSteamPage()->countDownActive());
	EXPECT_FALSE(center.getWelcomePage()->countDownActive()) << "the hidden welcome page";

	center.setStatusText("steam text");
	EXPECT_EQ(center.getSteamPage()->getStatusLabel()->text(), "steam text");
	EXPECT_NE(center.getWelcomePage()->getStatusLabel()->text(), "steam text");
}

// quit must respect a close handler that refuses, so the window stays visible. It has no parent
// and is deleted by hand.
TEST(LauncherWindow, QuitRefusedByACloseHandlerKeepsTheWindow)
{
	struct Refusing : BrivakLauncherBasic {
		void closeEvent(QCloseEvent *e) override { e->ignore(); }
	};
	auto *w = new Refusing();
	w->show();
	w->quit();
	EXPECT_TRUE(w->isVisible());
	delete w;
}

// A launch file written by the module, read by the launcher.
QString writeLaunchFile(const QTemporaryDir &dir, const char *launcherCmd, const char *exe = "",
			bool supported = false, const char *appid = "42")
{
	// The old file is removed first so that no keys left by an earlier case can leak into this
	// one. The name ends in a blank, which the title check below relies on.
	QString path = dir.path() + "/game.ini";
	QFile::remove(path);
	launch_file *f = launch_file_open(path.toUtf8().constData());
	launch_file_set_string(f, "info", "name", "Game ");
	launch_file_set_string(f, "info", "appid", appid);
	launch_file_set_string(f, "info", "exe_path", exe);
	launch_file_set_string(f, "info", "launcher_cmd", launcherCmd);
	launch_file_set_bool(f, "cloud_save", "supported", supported);
	launch_file_set_string(f, "cloud_save", "local_dir", "");
	EXPECT_TRUE(launch_file_save(f));
	launch_file_close(f);
	return path;
}

// The Steam page, index 2, is chosen when the program is Steam.exe in any letter case, quoted or
// not. The local account needs -login followed by two arguments, again in any case. Anything else
// shows page 1. The command itself is kept unchanged.
TEST(LauncherController, SteamDetection)
{
	struct Case {
		const char *cmd;
		bool steamPage, local;
	} cases[] = {
		{"C:/Steam/Steam.exe -applaunch 10 -LOGIN a b", true, true},
		{"\"C:/Program Files/Steam/steam.EXE\" -login a b -applaunch 10", true, true},
		{"C:/Steam/Steam.exe -applaunch 10 -login a", true, false},
		{"C:/Steam/Steam.exe -applaunch 10 -login", true, false},
		{"C:/Steam/Steam.exe -applaunch 10", true, false},
		{"C:/Games/game.exe -login a b", false, false},
		{"", false, false},
	};
	QTemporaryDir dir;
	for (const Case &c : cases) {
		BrivakLauncherBasic w;
		BrivakLauncherBasicProbe p{&w};
		// The arguments are the program name and the launch file, with an optional token as the
		// third.
		ASSERT_TRUE(w.init({"launcher", writeLaunchFile(dir, c.cmd)})) << c.cmd;
		EXPECT_EQ(p.center()->currentIndex(), c.steamPage ? 2 : 1) << c.cmd;
		if (c.steamPage)
			EXPECT_EQ(p.center()->getSteamPage()->getLocalAccountButton()->isEnabled(), c.local)
				<< c.cmd;
		EXPECT_EQ(w.getTitleBar()->getTitleLabel()->text(), "Game Brivak launcher");
		EXPECT_EQ(p.launcherCmd(), QString(c.cmd));
	}
}

TEST(LauncherController, InitWithoutLaunchFile)
{
	BrivakLauncherBasic w;
	// Without a launch file path, init fails and the page with index 1 is shown.
	EXPECT_FALSE(w.init({"launcher"}));
	BrivakLauncherBasicProbe p{&w};
	EXPECT_EQ(p.center()->currentIndex(), 1);
}

TEST(LauncherController, LaunchFileValuesArriveExactly)
{
	const char *const values[] = {
		"C:\\Games\\My Game\\game.exe", "say \"hi\"", "a, b,c,", "@at", "tab\there", "100% sure",
		"\xe6\xb8\xb8\xe6\x88\x8f.exe",
	};
	QTemporaryDir dir;
	for (const char *v : values) {
		BrivakLauncherBasic w;
		BrivakLauncherBasicProbe p{&w};
		// Each value goes through the module's quoting and must come out of the launcher
		// unchanged, as both the exe path and the command.
		ASSERT_TRUE(w.init({"launcher", writeLaunchFile(dir, v, v)}));
		EXPECT_EQ(p.exePath(), QString::fromUtf8(v));
		EXPECT_EQ(p.launcherCmd(), QString::fromUtf8(v));
	}
}

// The appid names the backup folder and archive only when it is exactly one path segment: not
// empty, no slash of either kind, not "..". Otherwise both paths stay empty.
TEST(LauncherController, AppidNamesFoldersOnlyAsOneSegment)
{
	struct Case {
		const char *appid;
		bool folders;
	} cases[] = {{"42", true}, {"game 7", true}, {"../x", false}, {"..", false},
		     {"a/b", false}, {"a\\b", false}, {"", false}};
	QTemporaryDir dir;
	for (const Case &c : cases) {
		BrivakLauncherBasic w;
		BrivakLauncherBasicProbe p{&w};
		ASSERT_TRUE(w.init({"launcher", writeLaunchFile(dir, "", "", true, c.appid), "tok"}));
		if (c.folders) {
			EXPECT_EQ(p.cloudBackupDir(), PrivateTempDir() + "/brivak_cloud_save/backup/" + c.appid + "/");
			EXPECT_EQ(p.localSaveArchive(), PrivateTempDir() + "/brivak_local_save/backup/" + c.appid + ".zip");
		} else {
			EXPECT_EQ(p.cloudBackupDir(), "") << c.appid;
			EXPECT_EQ(p.localSaveArchive(), "") << c.appid;
		}
	}
}

// A string cloud_auth is split at a single colon into user and password, which enables the button
// and sets a cache folder for the appid and user. Text without a colon is shown as it is. Extra
// colons or a path-like user give a generic refusal. Blanks, tabs or quotes give the reason. Any
// other reply leaves the default prompt.
TEST(LauncherController, CloudAuthAnswers)
{
	const char *unusable = "Cloud save is not available: the account's name or password holds a "
			       "blank or a double quote";
	struct Case {
		const char *reply;
		bool enabled;
		const char *user, *password, *status;
	} cases[] = {
		{"{\"cloud_auth\":\"alice:s3cret\"}", true, "alice", "s3cret", nullptr},
		{"{\"cloud_auth\":\"alice:\"}", true, "alice", "", nullptr},
		{"{\"cloud_auth\":\"no account\"}", false, "", "", "no account"},
		// Two colons may hold a password: it is not shown.
		{"{\"cloud_auth\":\"alice:pa:ss\"}", false, "", "", "Cloud save is not available"},
		{"{\"cloud_auth\":\"../x:pw\"}", false, "", "", "Cloud save is not available"},
		// What the sync client's account file cannot take: the reason is
		// shown, the account is not kept.
		{"{\"cloud_auth\":\"alice:pass word\"}", false, "", "", unusable},
		{"{\"cloud_auth\":\"alice:pass\\\"word\"}", false, "", "", unusable},
		{"{\"cloud_auth\":\"alice:pw\\t\"}", false, "", "", unusable},
		{"{\"cloud_auth\":\"al ice:pw\"}", false, "", "", unusable},
		{"{\"cloud_auth\":\"\\\"alice\\\":pw\"}", false, "", "", unusable},
		{"{\"cloud_auth\":\"\"}", false, "", "", "Select launch options(cloud save will sync after game quit):"},
		{"{\"cloud_auth\":5}", false, "", "", "Select launch options(cloud save will sync after game quit):"},
		{"[1]", false, "", "", "Select launch options(cloud save will sync after game quit):"},
		{"", false, "", "", "Select launch options(cloud save will sync after game quit):"},
	};
	QTemporaryDir dir;
	for (const Case &c : cases) {
		BrivakLauncherBasic w;
		BrivakLauncherBasicProbe p{&w};
		ASSERT_TRUE(w.init({"launcher", writeLaunchFile(dir, "", "", true, "42"), "tok"}));
		p.tokenLoadFinished(c.reply);
		EXPECT_EQ(p.center()->getWelcomePage()->getCloudSaveButton()->isEnabled(), c.enabled) << c.reply;
		EXPECT_EQ(p.cloudUser(), QString(c.user)) << c.reply;
		EXPECT_EQ(p.cloudPassword(), QString(c.password)) << c.reply;
		if (c.enabled)
			EXPECT_EQ(p.cloudCacheDir(), PrivateTempDir() + "/brivak_cloud_save/cache/42/" + c.user + "/");
		if (c.status)
			EXPECT_EQ(p.intro(), QString(c.status)) << c.reply;
	}
}

// The sharing check answers only after the game was started: the cloud
// load is not offered, and asked for anyway it moves no save.
TEST(LauncherController, ALateSharingAnswerOffersNoCloudLoad)
{
	QTemporaryDir dir;
	BrivakLauncherBasic w;
	BrivakLauncherBasicProbe p{&w};
	ASSERT_TRUE(w.init({"launcher", writeLaunchFile(dir, "", "", true, "42"), "tok"}));
	WelcomePage *page = p.center()->getWelcomePage();
	// Launch first, so that the sharing answer arrives after the game was already started.
	page->getLaunchNowButton()->click();
	EXPECT_EQ(p.intro(), "Now Launching...");
	p.tokenLoadFinished("{\"cloud_auth\":\"alice:s3cret\"}");
	EXPECT_FALSE(page->getCloudSaveButton()->isEnabled());
	EXPECT_EQ(p.cloudUser(), "");
	EXPECT_EQ(p.intro(), "Now Launching...");
	emit p.center()->switchToCloudSave();
	EXPECT_EQ(p.intro(), "Now Launching...") << "no sync started";
}

// The browser runs where its sandbox can, or where the one who started the
// program switched the sandbox off; never on the program's own say.
TEST(LauncherBrowser, RunsWhereItsSandboxCanOrWasSwitchedOff)
{
	// Without root the browser runs. As root it runs only if the environment switch is off or the
	// flags hold the exact token --no-sandbox. A refusal always comes with a reason in why, and a
	// run never does.
	struct Case {
		bool root, envOff;
		const char *flags;
		bool runs;
	} cases[] = {
		{false, false, "", true},
		{true, false, "", false},
		{true, true, "", true},
		{true, false, "--no-sandbox", true},
		{true, false, "--disable-gpu --no-sandbox", true},
		{true, false, "--no-sandboxes", false},
		{true, false, "--disable-gpu", false},
	};
	for (const Case &c : cases) {
		QString why;
		EXPECT_EQ(WebAxBrowser::canRun(c.root, c.envOff, c.flags, &why), c.runs)
			<< c.root << c.envOff << c.flags;
		EXPECT_EQ(why.isEmpty(), c.runs) << c.flags;
	}
}

TEST(LauncherController, SharingCheckUrl)
{
	// The token is percent-encoded so that plus, ampersand, equals, blank and slash survive the
	// trip and decode back to the original, as checked below.
	QString url = BrivakLauncherBasic::sharingCheckUrl("web.example:8443", "a+b&c=d /e", 77);
	EXPECT_EQ(url, "https://web.example:8443/api/sharing/check/?token=a%2Bb%26c%3Dd%20%2Fe&nonce=77&cloud_auth=1");
	QUrlQuery q(QUrl(url).query());
	EXPECT_EQ(q.queryItemValue("token", QUrl::FullyDecoded), "a+b&c=d /e");
	bool differs = false;
	unsigned long long first = BrivakLauncherBasic::sharingCheckNonce();
	// The nonce stays within 32767 squared. Across these calls at least one value must differ from
	// the first.
	for (int i = 0; i < 50; i++) {
		unsigned long long n = BrivakLauncherBasic::sharingCheckNonce();
		EXPECT_LE(n, 32767ull * 32767ull);
		differs |= n != first;
	}
	EXPECT_TRUE(differs);
}

TEST(LauncherController, ExpandPathVariables)
{
	QTemporaryDir dir;
	QDir(dir.path()).mkpath("saves/slot");
	QDir(dir.path()).mkpath("bin");
	// The expected paths are canonical, so the root is made canonical too, to match.
	QString root = QFileInfo(dir.path()).canonicalFilePath();
	qputenv("BRIVAK_T_ROOT", root.toUtf8());
	qputenv("BRIVAK_T_NESTED", "%BRIVAK_T_ROOT%/saves");
	qputenv("BRIVAK_T_SELF", "%BRIVAK_T_SELF%");
	qunsetenv("BRIVAK_T_UNSET");
	struct Case {
		QString in, out;
	} cases[] = {
		{"%BRIVAK_T_ROOT%/saves/slot", root + "/saves/slot"},
		{"%BRIVAK_T_NESTED%/slot", root + "/saves/slot"},
		{"%BRIVAK_T_ROOT%/missing", ""},
		{"%BRIVAK_T_UNSET%/saves", ""},
		{"%workingdir%/../saves", root + "/saves"},
		{"%BRIVAK_T_SELF%", ""}, // bounded: ends
		{root + "/saves", root + "/saves"},
	};
	BrivakLauncherBasic w;
	BrivakLauncherBasicProbe p{&w};
	p.exePath() = root + "/bin/game.exe";
	for (const Case &c : cases)
		EXPECT_EQ(w.expandPathVariables(c.in), c.out) << c.in.toStdString();
}

TEST(LauncherController, LaunchCommandFromTheOverride)
{
	QTemporaryDir dir;
	QString root = QFileInfo(dir.path()).canonicalFilePath();
	// The tool has to exist: an override whose program is missing gives an empty command.
	std::ofstream((root + "/tool.exe").toStdString()) << "x";
	qputenv("BRIVAK_T_TOOLS", root.toUtf8());
	struct Case {
		QString existing, override, out;
	} cases[] = {
		{"", "%BRIVAK_T_TOOLS%/tool.exe -a \"b c\"", "\"" + root + "/tool.exe\" -a b c "},
		{"", root + "/tool.exe", "\"" + root + "/tool.exe\" "},
		{"", root + "/none.exe -a", ""},
		{"kept", root + "/tool.exe", "kept"},
	};
	for (const Case &c : cases) {
		BrivakLauncherBasic w;
		BrivakLauncherBasicProbe p{&w};
		p.launcherCmd() = c.existing;
		p.launcherCmdOverride() = c.override;
		p.buildLauncerCmd();
		EXPECT_EQ(p.launcherCmd(), c.out) << c.override.toStdString();
	}
}

// The run starts from bin/64bit, where the data/global marker is found as a folder. The result is
// kept after the first call: removing the marker changes nothing, and the same object comes back.
TEST(LauncherStartUp, TheGlobalMarkerIsReadOnce)
{
	// The marker may be a folder; the choice is made on the first call.
	QTemporaryDir dir;
	QDir(dir.path()).mkpath("data/global");
	QDir(dir.path()).mkpath("bin/64bit");
	QString was = QDir::currentPath();
	ASSERT_TRUE(QDir::setCurrent(dir.path() + "/bin/64bit"));
	const ServerHostConfig &config = GetServerHostConfig();
	EXPECT_TRUE(config.is_global);
	EXPECT_EQ(config.web_host, QString(TOLVA_GLOBAL_WEB_HOST));
	QDir(dir.path() + "/data/global").removeRecursively();
	EXPECT_TRUE(GetServerHostConfig().is_global);
	EXPECT_EQ(&GetServerHostConfig(), &config);
	// Restores the working folder so later tests in this program are not affected.
	QDir::setCurrent(was);
}

} // namespace

LAUNCHER_QT_TEST_MAIN
