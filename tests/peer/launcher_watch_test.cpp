// The launcher's game watch and its window messages with real processes:
// fixture games found by full path and owner, the hand-over to a further
// image name, no second start, the quit at the first tick without save work;
// messages posted by another process over the message channel.
#include "launcher_probe.h"
#include "proc.h"
#include "steam_page.h"
#include "win.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const uint32_t kQuit = 0x523, kRestore = 0x524, kBackup = 0x525;

std::string self_exe;

// Posts one message to the process `pid` from a new process of this program,
// as user `uid` (this user when 0).
bool post_from_other_process(uint32_t pid, uint32_t msg, uid_t uid = 0)
{
	pid_t c = fork();
	if (c == 0) {
		std::string p = std::to_string(pid), m = std::to_string(msg), u = std::to_string(uid);
		execl(self_exe.c_str(), self_exe.c_str(), "--post", p.c_str(), m.c_str(), u.c_str(), (char *)nullptr);
		_exit(127);
	}
	int status = 0;
	waitpid(c, &status, 0);
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A copy of the fixture game at `path` (mode 0755 folders up to it).
void copy_game(const QString &path)
{
	QDir().mkpath(QFileInfo(path).dir().path());
	QFile::remove(path);
	ASSERT_TRUE(QFile::copy(TOLVA_FAKE_GAME, path));
	chmod(path.toLocal8Bit().constData(), 0755);
}

uint32_t start(const QString &path, uid_t uid = 0)
{
	if (uid == 0)
		return plat::proc_spawn({path.toStdString()}, "/", "");
	pid_t c = fork();
	if (c == 0) {
		if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
			_exit(126);
		execl(path.toLocal8Bit().constData(), "game", (char *)nullptr);
		_exit(127);
	}
	return (uint32_t)c;
}

void stop(uint32_t pid)
{
	kill((pid_t)pid, SIGKILL);
	plat::proc_wait_ended(pid, 5000);
	waitpid((pid_t)pid, nullptr, WNOHANG);
}

class Watch : public ::testing::Test {
protected:
	// Image names of this run only: other tests run fixture games too.
	QString gameName = QString("Game%1.exe").arg(getpid());
	QString dir;
	char tmpl[64] = "/tmp/launcher-watch-XXXXXX";
	void SetUp() override
	{
		// Reachable by another user: the folder of the stranger's game.
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		chmod(tmpl, 0755);
		dir = tmpl;
	}
	void TearDown() override { QDir(dir).removeRecursively(); }
};

TEST_F(Watch, FindsOnlyThisUsersProcessAtTheWantedPath)
{
	QString a = dir + "/a/" + gameName, b = dir + "/b/" + gameName;
	copy_game(a);
	copy_game(b);
	uint32_t mine = start(a);
	ASSERT_NE(mine, 0u);
	ASSERT_TRUE(eventually([&] { return BrivakLauncherBasic::FindRunningProcess(a, true) != 0; }));
	struct Case {
		QString wanted;
		bool full;
		uint32_t pid;
	} cases[] = {
		{a, true, mine},
		{b, true, 0},                 // the same name elsewhere
		{gameName, false, mine},         // by image name alone
		{gameName.toUpper(), false, mine}, // ignoring case
		{dir + "/a/../a/" + gameName, true, mine},
		{"", false, 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(BrivakLauncherBasic::FindRunningProcess(c.wanted, c.full), c.pid) << c.wanted.toStdString();
	stop(mine);

	// The same program run by another user does not count.
	uint32_t theirs = start(b, 65534);
	ASSERT_TRUE(eventually([&] {
		plat::proc_entry e;
		return plat::proc_read(theirs, &e) && e.uid == 65534 && e.image_path == b.toStdString();
	}));
	EXPECT_EQ(BrivakLauncherBasic::FindRunningProcess(b, true), 0u);
	EXPECT_EQ(BrivakLauncherBasic::FindRunningProcess(gameName, false), 0u);
	stop(theirs);
}

TEST_F(Watch, OwnAccountCommands)
{
	struct Case {
		const char *command, *result;
	} cases[] = {
		{"\"C:\\Steam\\Steam.exe\" -applaunch 10 -login a b", "\"C:\\Steam\\Steam.exe\" -applaunch 10 -login tolva tolva"},
		{"\"C:\\Steam\\Steam.exe\" -applaunch 10", "\"C:\\Steam\\Steam.exe\" -applaunch 10 -login tolva tolva"},
		{"\"C:\\Steam\\steam.EXE\" -LOGIN x y -applaunch 10", "\"C:\\Steam\\steam.EXE\" -applaunch 10 -login tolva tolva"},
		{"\"C:\\Games\\Game.exe\" -login a b", "\"C:\\Games\\Game.exe\" -login a b"}, // not Steam: as it is
	};
	for (const Case &c : cases)
		EXPECT_EQ(BrivakLauncherBasic::ownAccountCommand(c.command, "tolva"), QString(c.result)) << c.command;
}

TEST_F(Watch, StartsOnceFollowsTheGameAndQuitsWithoutSaveWork)
{
	QString launcher = dir + "/store/Store.exe", game = dir + "/game/" + gameName;
	copy_game(launcher);
	copy_game(game);
	auto *w = new BrivakLauncherBasic();
	QPointer<BrivakLauncherBasic> guard(w);
	BrivakLauncherBasicProbe p{w};
	p.launcherCmd() = "\"" + launcher + "\" --children 0";
	p.exePath() = dir + "/elsewhere/Game.exe";
	p.extraExeName() = ";Other.exe;" + gameName;
	p.localMode() = 1; // save work pending: the launcher stays

	p.launchGame();
	uint32_t first = p.gamePid();
	ASSERT_NE(first, 0u);
	EXPECT_EQ(p.launcherProgram(), launcher);
	p.launchGame(); // no second start while the game is known
	EXPECT_EQ(p.gamePid(), first);
	ASSERT_TRUE(eventually([&] { return BrivakLauncherBasic::FindRunningProcess(launcher, true) == first; }));
	int copies = 0;
	for (const plat::proc_entry &e : plat::proc_snapshot())
		copies += e.image_path == launcher.toStdString() && !e.zombie;
	EXPECT_EQ(copies, 1);

	// The store program hands over to the game, found by a further name.
	p.tick();
	EXPECT_EQ(p.gamePid(), first);
	uint32_t real = start(game);
	stop(first);
	ASSERT_TRUE(eventually([&] { return BrivakLauncherBasic::FindRunningProcess(gameName, false) == real; }));
	QString before = p.status();
	p.tick();
	EXPECT_EQ(p.gamePid(), real);
	EXPECT_EQ(p.status(), before) << "no text while a game runs";

	// No save work left: the next tick quits although the game runs.
	p.localMode() = 0;
	p.tick();
	EXPECT_TRUE(quitted(guard));
	EXPECT_TRUE(plat::proc_is_running(real));
	stop(real);
}

TEST_F(Watch, AGameNotYetSeenIsGoneOnlyAfterTheGracePeriod)
{
	QString game = dir + "/game/" + gameName;
	copy_game(game);
	auto *w = new BrivakLauncherBasic();
	QPointer<BrivakLauncherBasic> guard(w);
	BrivakLauncherBasicProbe p{w};
	p.exePath() = game;
	p.launcherCmd() = "\"" + dir + "/missing/Store.exe\" -x"; // dropped: no such file
	p.localMode() = 1;
	p.launchGameProcess();
	EXPECT_TRUE(p.launcherCmd().isEmpty());
	uint32_t pid = p.gamePid();
	ASSERT_NE(pid, 0u);
	stop(pid); // gone before the first tick ever saw it

	p.tick();
	EXPECT_EQ(p.localMode(), 1) << "the save work waits for a game not yet seen";
	EXPECT_FALSE(guard.isNull());
	p.graceOver();
	p.tick();
	EXPECT_EQ(p.gamePid(), 0u);
	EXPECT_EQ(p.status(), "Game quitted");
	EXPECT_EQ(p.localMode(), 2) << "the archive was made (no save folder: it stays pending)";
	delete w;
}

// Ticks the page's count-down to its end, as its timer would.
void lastTick(BlankPage *page)
{
	page->stopCountDown();
	while (page->countDownCounter() > 0)
		page->onCountDownSlot();
	page->onCountDownSlot();
}

// The module's quit message in the same instant as a start of the game: the
// count-down's last tick, a click on a choice, or the end of a prepared
// save's or a patch's download. Whether the message still waits on the
// channel (the start is handled first) or was taken in the same turn of the
// event loop, before the start, no game starts and the launcher quits.
TEST_F(Watch, AQuitInTheSameInstantAsAStartStartsNoGame)
{
	QString game = dir + "/game/" + gameName;
	copy_game(game);
	const struct {
		const char *start;
		std::function<void(BrivakLauncherBasicProbe &)> run;
	} starts[] = {
		{"welcome count-down", [](BrivakLauncherBasicProbe &p) { lastTick(p.center()->getWelcomePage()); }},
		{"Launch Now", [](BrivakLauncherBasicProbe &p) { p.center()->getWelcomePage()->getLaunchNowButton()->click(); }},
		{"Steam count-down, local account",
		 [](BrivakLauncherBasicProbe &p) {
			 p.center()->showSteamPage(true);
			 lastTick(p.center()->getSteamPage());
		 }},
		{"Steam count-down, own account",
		 [](BrivakLauncherBasicProbe &p) {
			 p.center()->showSteamPage(false);
			 lastTick(p.center()->getSteamPage());
		 }},
		{"prepared save downloaded", [](BrivakLauncherBasicProbe &p) { p.saveFileDownloaded(""); }},
		{"patch downloaded", [](BrivakLauncherBasicProbe &p) { p.patchFileDownloaded(""); }},
	};
	for (const auto &start : starts) {
		for (bool taken : {false, true}) {
			SCOPED_TRACE(std::string(start.start) + (taken ? ", the quit taken first" : ", the quit waiting"));
			auto *w = new BrivakLauncherBasic();
			QPointer<BrivakLauncherBasic> guard(w);
			BrivakLauncherBasicProbe p{w};
			p.exePath() = game;
			ASSERT_TRUE(post_from_other_process(getpid(), kQuit));
			if (taken)
				p.takeMessages();
			start.run(p);
			EXPECT_EQ(p.gamePid(), 0u);
			uint32_t started = BrivakLauncherBasic::FindRunningProcess(game, true);
			EXPECT_EQ(started, 0u) << "the game started";
			if (started)
				stop(started);
			EXPECT_TRUE(quitted(guard));
		}
	}
	// Without the message the same start starts the game.
	auto *w = new BrivakLauncherBasic();
	QPointer<BrivakLauncherBasic> guard(w);
	BrivakLauncherBasicProbe p{w};
	p.exePath() = game;
	lastTick(p.center()->getWelcomePage());
	ASSERT_NE(p.gamePid(), 0u);
	EXPECT_EQ(BrivakLauncherBasic::FindRunningProcess(game, true), p.gamePid());
	stop(p.gamePid());
	delete w;
}

class Messages : public ::testing::Test {
protected:
	QTemporaryDir home;
	QPointer<BrivakLauncherBasic> w;
	void SetUp() override { w = new BrivakLauncherBasic(); }
	void TearDown() override { delete w.data(); }
	bool post(uint32_t msg, uid_t uid = 0) { return post_from_other_process(getpid(), msg, uid); }
};

TEST_F(Messages, QuitBeforeAnyStartQuits)
{
	ASSERT_TRUE(post(kQuit));
	EXPECT_TRUE(quitted(w));
}

TEST_F(Messages, QuitWhileTheGameRunsIsIgnoredAndNotRemembered)
{
	BrivakLauncherBasicProbe p{w};
	p.gamePid() = 1;
	ASSERT_TRUE(post(kQuit));
	EXPECT_FALSE(quitted(w, 2));
	p.gamePid() = 0;
	EXPECT_FALSE(quitted(w, 1)) << "a dropped quit does not come back";
	ASSERT_TRUE(post(kQuit));
	EXPECT_TRUE(quitted(w));
}

TEST_F(Messages, SaveSwapsFromThisUserActAndFromAnotherAreRefused)
{
	BrivakLauncherBasicProbe p{w};
	QTemporaryDir saves;
	p.localDir() = saves.path() + "/game";
	p.localBackupDir() = saves.path() + "/backup/";
	p.localCacheDir() = saves.path() + "/cache/";
	p.localSaveArchive() = saves.path() + "/archive.zip";
	QDir().mkpath(p.localDir());
	QFile f(p.localDir() + "/slot.sav");
	ASSERT_TRUE(f.open(QIODevice::WriteOnly));
	f.write("mine");
	f.close();

	// A stranger's messages do not reach the launcher.
	post(kBackup, 65534);
	post(kRestore, 65534);
	post(kQuit, 65534);
	EXPECT_FALSE(quitted(w, 2));
	EXPECT_EQ(p.localMode(), 0);
	EXPECT_FALSE(QFile::exists(p.localSaveArchive()));

	ASSERT_TRUE(post(kBackup));
	ASSERT_TRUE(settle([&] { return p.localMode() == 2; }));
	EXPECT_TRUE(QFile::exists(p.localSaveArchive()));
	ASSERT_TRUE(post(kRestore));
	ASSERT_TRUE(settle([&] { return p.localMode() == 1; }));
	EXPECT_FALSE(QFile::exists(p.localSaveArchive())) << "taken back into the save folder";
	EXPECT_TRUE(QFile::exists(p.localDir() + "/slot.sav"));
	EXPECT_TRUE(QFile::exists(p.localBackupDir() + "/slot.sav"));
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 5 && std::string(argv[1]) == "--post") {
		uid_t uid = (uid_t)atoi(argv[4]);
		if (uid != 0 && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
			return 3;
		plat::window_info target;
		target.pid = (uint32_t)atoi(argv[2]);
		return plat::win_post_message(target, (uint32_t)atoi(argv[3]), 0, 0) ? 0 : 1;
	}
	self_exe = plat::proc_self_exe();
	QTemporaryDir home;
	launcher_test_home(home.path());
	QApplication app(argc, argv);
	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
