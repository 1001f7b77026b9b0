// The launcher's save work against real peers: cloud saves with the real sync
// client (through our wrapper) and the stand-in store on loopback, the copy
// and removal by file pattern, local save archives as real zips, prepared
// saves and patches from a stand-in HTTPS server with a stand-in script host.
#include "../unit/missing_environment.h"
#include "../unit/child_process.h"
#include "launcher_probe.h"
#include "test_ca.h"
#include "test_files.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <JlCompress.h>
#include <quazip.h>
#include <quazipfile.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace {

bool own_mounts = false; // this test has a mount namespace of its own

// Every file below `folder`, relative, sorted.
QStringList tree(const QString &folder)
{
	QStringList out;
	QDir root(folder);
	std::function<void(const QString &)> walk = [&](const QString &rel) {
		QDir d(root.filePath(rel));
		for (const QString &n : d.entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
			QString r = rel.isEmpty() ? n : rel + "/" + n;
			if (QFileInfo(root.filePath(r)).isDir()) {
				out << r + "/";
				walk(r);
			} else {
				out << r;
			}
		}
	};
	walk("");
	out.sort();
	return out;
}

// A zip whose entries are written with the names given, as they are.
void raw_zip(const QString &path, const QStringList &names)
{
	QuaZip zip(path);
	ASSERT_TRUE(zip.open(QuaZip::mdCreate));
	for (const QString &n : names) {
		QuaZipFile f(&zip);
		ASSERT_TRUE(f.open(QIODevice::WriteOnly, QuaZipNewInfo(n)));
		f.write("zip:" + n.toUtf8());
		f.close();
	}
	zip.close();
}

// A zip of plain entries (`target` empty) and symbolic links (the entry's
// data is the link's target, its unix mode in the external attributes).
struct zip_entry {
	QString name, target;
};
void link_zip(const QString &path, const std::vector<zip_entry> &entries)
{
	QuaZip zip(path);
	ASSERT_TRUE(zip.open(QuaZip::mdCreate));
	for (const zip_entry &e : entries) {
		QuaZipNewInfo info(e.name);
		info.externalAttr = (e.target.isEmpty() ? 0100644u : 0120777u) << 16;
		QuaZipFile f(&zip);
		ASSERT_TRUE(f.open(QIODevice::WriteOnly, info));
		f.write(e.target.isEmpty() ? "zip:" + e.name.toUtf8() : e.target.toUtf8());
		f.close();
	}
	zip.close();
}

// Symbolic links under `folder`, relative.
QStringList links(const QString &folder)
{
	QStringList out;
	QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
			QDirIterator::Subdirectories);
	while (it.hasNext())
		if (QFileInfo(it.next()).isSymLink())
			out << QDir(folder).relativeFilePath(it.filePath());
	return out;
}

int read_port(child *c)
{
	char line[64] = {0};
	return fgets(line, sizeof line, c->out) ? atoi(line + 5) : 0;
}

// Both stand-in servers, their CA, and the CA trusted by the sync client
// (bound over the system's certificate folder in this test's own mounts).
struct Servers {
	QTemporaryDir dir;
	test_ca ca;
	child store, files;
	int store_port = 0, files_port = 0;
	QString storeRoot() { return dir.path() + "/store"; }
	QString filesRoot() { return dir.path() + "/files"; }

	bool start()
	{
		std::string d = dir.path().toStdString();
		if (!ca.make(d))
			return false;
		setenv("CURL_CA_BUNDLE", ca.ca_cert.c_str(), 1);
		QDir().mkpath(storeRoot());
		QDir().mkpath(filesRoot());
		if (own_mounts) {
			QString certs = dir.path() + "/certs";
			QDir().mkpath(certs);
			QProcess hash;
			hash.start("openssl", {"x509", "-hash", "-noout", "-in", QString::fromStdString(ca.ca_cert)});
			hash.waitForFinished();
			QFile::copy(QString::fromStdString(ca.ca_cert),
				    certs + "/" + QString::fromLatin1(hash.readAll().trimmed()) + ".0");
			if (mount(certs.toLocal8Bit().constData(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0)
				own_mounts = false;
		}
		setenv("STORE_PASSWORD", "s3cret-pw", 1);
		if (!store.start({"python3", "-u", TOLVA_SOURCE_DIR "/tools/dav-store/dav_store.py",
				  storeRoot().toStdString(), "alice", ca.server_cert, ca.server_key},
				 "/", true))
			return false;
		unsetenv("STORE_PASSWORD");
		if (!files.start({"python3", "-u", TOLVA_TESTS_DIR "/fixtures/launcher/https_stub.py",
				  ca.server_cert, ca.server_key, filesRoot().toStdString()},
				 "/", true))
			return false;
		store_port = read_port(&store);
		files_port = read_port(&files);
		return store_port && files_port;
	}
	QString filesUrl(const QString &name) { return QString("https://127.0.0.1:%1/dl/%2").arg(files_port).arg(name); }
	int fileRequests()
	{
		QProcess curl;
		curl.start("curl", {"-s", "--cacert", QString::fromStdString(ca.ca_cert),
				    QString("https://127.0.0.1:%1/count").arg(files_port)});
		curl.waitForFinished();
		return curl.readAll().split('|')[0].toInt();
	}
};

Servers *servers;

class Saves : public ::testing::Test {
protected:
	QTemporaryDir tmp;
	QPointer<BrivakLauncherBasic> w;
	BrivakLauncherBasicProbe p{nullptr};
	QString game;

	void SetUp() override
	{
		w = new BrivakLauncherBasic();
		p.w = w;
		game = tmp.path() + "/game/Game.exe";
		QDir().mkpath(tmp.path() + "/game");
		QFile::copy(TOLVA_FAKE_GAME, game);
		chmod(game.toLocal8Bit().constData(), 0755);
		p.exePath() = game;
		p.localDir() = tmp.path() + "/saves";
		p.filePattern() = ".*\\.sav";
		p.iniDir() = tmp.path() + "/launcher";
		QString priv = PrivateTempDir();
		QString id = QFileInfo(tmp.path()).fileName();
		p.cloudBackupDir() = priv + "/brivak_cloud_save/backup/" + id + "/";
		p.cloudCacheDir() = priv + "/brivak_cloud_save/cache/" + id + "/alice/";
		p.localBackupDir() = priv + "/brivak_local_save/backup/" + id + "/";
		p.localSaveArchive() = priv + "/brivak_local_save/backup/" + id + ".zip";
		p.localCacheDir() = priv + "/brivak_local_save/cache/" + id + "/";
		p.webdavHost() = QString("127.0.0.1:%1").arg(servers->store_port);
		p.cloudUser() = "alice";
		p.cloudPassword() = "s3cret-pw";
	}
	void TearDown() override
	{
		if (p.gamePid() && !w.isNull())
			kill((pid_t)p.gamePid(), SIGKILL);
		delete w.data();
	}
	QString local(const QString &name) { return p.localDir() + "/" + name; }
	QString stored(const QString &name) { return servers->storeRoot() + "/" + name; }
	// Ends the game that the launcher started, after a tick saw it run.
	void endGame()
	{
		ASSERT_TRUE(eventually([&] { return BrivakLauncherBasic::FindRunningProcess(game, true) != 0; }));
		p.tick();
		uint32_t pid = p.gamePid();
		ASSERT_NE(pid, 0u);
		kill((pid_t)pid, SIGKILL);
		ASSERT_TRUE(eventually([&] { return BrivakLauncherBasic::FindRunningProcess(game, true) == 0; }));
	}
	bool syncDone() { return settle([&] { return w.isNull() || !p.syncRunning(); }, 60); }
};

TEST_F(Saves, FilePatterns)
{
	QString src = tmp.path() + "/src";
	for (const char *f : {"slot1.sav", "slot1.SAV", "sub/b.sav", "sub/c.txt", ".hidden.sav"})
		write(src + "/" + f, f);
	QDir().mkpath(src + "/empty");
	struct Case {
		const char *pattern;
		QStringList copied, left;
	} cases[] = {
		{".*\\.sav", {".hidden.sav", "empty/", "slot1.sav", "sub/", "sub/b.sav"}, {"empty/", "sub/"}},
		{"", {".hidden.sav", "empty/", "slot1.SAV", "slot1.sav", "sub/", "sub/b.sav", "sub/c.txt"}, {}},
		{"([", {".hidden.sav", "empty/", "slot1.SAV", "slot1.sav", "sub/", "sub/b.sav", "sub/c.txt"}, {}},
	};
	for (const Case &c : cases) {
		QString dst = tmp.path() + "/dst-" + QString::number(&c - cases);
		write(dst + "/slot1.sav", "old");
		EXPECT_TRUE(CopyMatchingFiles(src, dst, c.pattern));
		EXPECT_EQ(tree(dst), c.copied) << c.pattern;
		if (c.copied.contains("slot1.sav"))
			EXPECT_EQ(read(dst + "/slot1.sav"), "slot1.sav") << "replaced";
		EXPECT_TRUE(RemoveMatchingFiles(dst, c.pattern));
		EXPECT_EQ(tree(dst), c.left) << c.pattern;
		EXPECT_EQ(QDir(dst).exists(), !c.left.isEmpty() || QString(c.pattern) == ".*\\.sav");
	}
	EXPECT_TRUE(CopyMatchingFiles(tmp.path() + "/none", tmp.path() + "/dst-x", "")) << "no source: nothing";
	EXPECT_FALSE(QDir(tmp.path() + "/dst-x").exists());
}

TEST_F(Saves, RemovalRefusesFoldersThatHoldMoreThanSaves)
{
	write(QDir::homePath() + "/keep.sav", "home");
	QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
	write(documents + "/keep.sav", "documents");
	for (const QString &folder : {QString("/"), QDir::homePath(), QDir::homePath() + "/..", documents,
				      QDir::currentPath(), QCoreApplication::applicationDirPath(), QString()})
		for (const char *pattern : {"", ".*\\.sav"})
			EXPECT_FALSE(RemoveMatchingFiles(folder, pattern)) << folder.toStdString() << " " << pattern;
	EXPECT_EQ(read(QDir::homePath() + "/keep.sav"), "home");
	EXPECT_EQ(read(documents + "/keep.sav"), "documents");
	EXPECT_TRUE(RemoveMatchingFiles(documents + "/Game/Saves", ""));
	struct stat st;
	ASSERT_EQ(stat(PrivateTempDir().toLocal8Bit().constData(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Saves, LocalArchivesSwapWithRealZips)
{
	write(local("slot.sav"), "player");
	write(local("options.ini"), "not a save");
	p.backupLocalSave(false);
	EXPECT_EQ(p.localMode(), 2);
	EXPECT_EQ(JlCompress::getFileList(p.localSaveArchive()), QStringList{"slot.sav"});

	write(local("slot.sav"), "machine");
	p.restoreLocalSave();
	EXPECT_EQ(p.localMode(), 1);
	EXPECT_EQ(read(local("slot.sav")), "player");
	EXPECT_EQ(read(p.localBackupDir() + "/slot.sav"), "machine");
	EXPECT_EQ(read(local("options.ini")), "not a save");
	EXPECT_FALSE(QFile::exists(p.localSaveArchive()));

	write(local("slot.sav"), "played");
	p.backupLocalSave(true);
	EXPECT_EQ(p.localMode(), 0);
	EXPECT_EQ(read(local("slot.sav")), "machine");
	QString check = tmp.path() + "/check";
	EXPECT_EQ(JlCompress::extractDir(p.localSaveArchive(), check).size(), 1);
	EXPECT_EQ(read(check + "/slot.sav"), "played");

	// Without an archive the restore changes nothing but waits for the game.
	QFile::remove(p.localSaveArchive());
	p.localMode() = 0;
	p.restoreLocalSave();
	EXPECT_EQ(p.localMode(), 1);
	EXPECT_EQ(read(local("slot.sav")), "machine");
}

TEST_F(Saves, ZipEntriesOutsideTheFolderAreRefused)
{
	QString zip = tmp.path() + "/evil.zip", target = tmp.path() + "/target/inner";
	for (const QStringList &names : {QStringList{"good.sav", "../evil.sav"},
					 QStringList{"good.sav", "/tmp/evil-abs.sav"},
					 QStringList{"a/../../evil.sav"}}) {
		QFile::remove(zip);
		raw_zip(zip, names);
		EXPECT_TRUE(ExtractArchive(zip, target).isEmpty()) << names.join(",").toStdString();
		EXPECT_FALSE(QFile::exists(tmp.path() + "/target/evil.sav"));
		EXPECT_FALSE(QFile::exists(target + "/good.sav")) << "the whole archive is refused";
	}
	EXPECT_FALSE(QFile::exists("/tmp/evil-abs.sav"));
	raw_zip(tmp.path() + "/fine.zip", {"sub/good.sav"});
	EXPECT_EQ(ExtractArchive(tmp.path() + "/fine.zip", target).size(), 1);
}

// An account the sync client cannot be given (a blank or a double quote):
// the load fails and puts the machine's save back, the upload after the
// game fails and leaves the save as the game left it; the launcher stays
// open both times and says so.
TEST_F(Saves, AnAccountTheClientCannotTakeIsAFailedSyncAndTheLauncherStays)
{
	for (const char *password : {"pass word", "pass\"word", "tab\tbed"}) {
		SCOPED_TRACE(password);
		p.cloudDir() = "games/unusable";
		p.cloudPassword() = password;
		p.cloudMode() = 0;
		write(local("slot1.sav"), "machine");
		p.syncAndlaunchGame();
		EXPECT_FALSE(p.syncRunning());
		EXPECT_EQ(p.cloudMode(), 0);
		EXPECT_EQ(p.status(), "Failed to load cloud save");
		EXPECT_EQ(read(local("slot1.sav")), "machine");
		EXPECT_TRUE(p.launchEnabled());
		EXPECT_FALSE(quitted(w, 1));
	}

	// The upload: the game ran with the cloud save in place.
	p.cloudMode() = 1;
	p.launchGameProcess();
	ASSERT_NE(p.gamePid(), 0u);
	write(local("slot1.sav"), "played");
	endGame();
	p.tick();
	EXPECT_EQ(p.cloudMode(), 0);
	EXPECT_EQ(p.status(), "Failed to load cloud save");
	EXPECT_EQ(read(local("slot1.sav")), "played");
	EXPECT_FALSE(quitted(w, 2)) << "the launcher stays with the reason";
}

// While the game runs, its save folder is the game's: a cloud load asked for
// then (the sharing check answered late) moves nothing.
TEST_F(Saves, NoCloudLoadWhileTheGameRuns)
{
	p.cloudDir() = "games/running";
	write(local("slot1.sav"), "playing");
	p.launchGameProcess();
	ASSERT_NE(p.gamePid(), 0u);
	p.syncAndlaunchGame();
	EXPECT_EQ(p.cloudMode(), 0);
	EXPECT_FALSE(p.syncRunning());
	EXPECT_EQ(read(local("slot1.sav")), "playing");
}

TEST_F(Saves, PropagationLinesShowTheFileName)
{
	struct Case {
		const char *line, *status;
	} cases[] = {
		{"x [ info ]:\tCompleted propagation of \"slot1.sav\" by Job", "Syncing cloud save:slot1.sav"},
		{"x Completed propagation of \"\" by Job", ""},
		{"Completed propagation of \"at start.sav\"", ""}, // only after the line's start
		{"x Completed propagation of \"unclosed", ""},
	};
	for (const Case &c : cases) {
		p.setStatus("");
		p.takeSyncOutput(QByteArray(c.line) + "\n");
		EXPECT_EQ(p.status(), QString(c.status)) << c.line;
	}
	// A line that comes in pieces is recognised once it is whole.
	p.setStatus("");
	for (const char *piece : {"x Completed propa", "gation of \"sl", "ot2.sav\" by Job\n"})
		p.takeSyncOutput(piece);
	EXPECT_EQ(p.status(), QString("Syncing cloud save:slot2.sav"));
}

class Cloud : public Saves {
protected:
	void SetUp() override
	{
		if (!own_mounts)
			TOLVA_MISSING_ENVIRONMENT("a mount namespace of its own, to trust the test's CA");
		Saves::SetUp();
	}
};

TEST_F(Cloud, MissingFolderIsMadeThenTheSaveLoadsAndUploadsAfterTheGame)
{
	p.cloudDir() = "games/first";
	write(local("slot1.sav"), "machine");
	write(local("notes.txt"), "not a save");

	// The store has no folder yet: the load fails, the folder is made.
	p.syncAndlaunchGame();
	ASSERT_TRUE(syncDone());
	EXPECT_EQ(p.cloudMode(), 0);
	EXPECT_EQ(p.status(), "Failed to load cloud save");
	EXPECT_EQ(read(local("slot1.sav")), "machine");
	EXPECT_EQ(read(local("notes.txt")), "not a save");
	EXPECT_TRUE(p.launchEnabled()) << "the player can still launch";
	ASSERT_TRUE(eventually([&] { return QFileInfo(stored("games/first")).isDir(); }));
	EXPECT_FALSE(p.syncArguments().join(" ").contains("s3cret-pw")) << "no password on the command line";

	// The next load brings the cloud save, and the game starts.
	write(stored("games/first/slot1.sav"), "cloud");
	p.syncAndlaunchGame();
	ASSERT_TRUE(settle([&] { return p.gamePid() != 0; }, 60));
	EXPECT_EQ(p.cloudMode(), 1);
	// The page cycles the text's closing dots each second.
	EXPECT_TRUE(p.status().startsWith("Cloud save load finish, game is now launching.")) << p.status().toStdString();
	EXPECT_EQ(read(local("slot1.sav")), "cloud");
	EXPECT_EQ(read(p.cloudBackupDir() + "/slot1.sav"), "machine");

	// The game plays; when it is gone the save is uploaded and the launcher quits.
	write(local("slot1.sav"), "played");
	write(local("sub/slot2.sav"), "new");
	endGame();
	p.tick();
	EXPECT_EQ(p.status(), "Game quitted");
	EXPECT_TRUE(quitted(w, 60));
	EXPECT_EQ(read(stored("games/first/slot1.sav")), "played");
	EXPECT_EQ(read(stored("games/first/sub/slot2.sav")), "new");
	EXPECT_FALSE(QFile::exists(stored("games/first/notes.txt")));
	EXPECT_FALSE(QDir(PrivateTempDir()).entryList().join(",").contains("sync-home")) << "the netrc is gone";
}

TEST_F(Cloud, FailuresLeaveTheStoresFilesIntact)
{
	p.cloudDir() = "games/second";
	write(stored("games/second/slot1.sav"), "server");
	write(stored("games/second/slot2.sav"), "server2");
	QStringList server = tree(stored("games/second"));
	write(local("slot1.sav"), "machine");

	// A load and then a failed upload (the store refuses the login).
	p.exePath().clear(); // no game: the watch finds it gone after the grace
	p.syncAndlaunchGame();
	ASSERT_TRUE(syncDone());
	ASSERT_EQ(p.cloudMode(), 1);
	EXPECT_EQ(read(local("slot2.sav")), "server2");
	QFile::remove(local("slot2.sav"));
	p.cloudPassword() = "wrong";
	p.graceOver();
	p.tick();
	ASSERT_EQ(p.cloudMode(), 2);
	ASSERT_TRUE(syncDone());
	EXPECT_EQ(p.cloudMode(), 0);
	EXPECT_EQ(p.status(), "Failed to load cloud save");
	EXPECT_FALSE(w.isNull());
	EXPECT_EQ(tree(stored("games/second")), server);
	EXPECT_EQ(read(local("slot1.sav")), "server") << "the save stays as the game left it";
	EXPECT_FALSE(QDir(p.cloudCacheDir()).exists()) << "the cache goes with its journal";

	// A failed load.
	p.syncAndlaunchGame();
	ASSERT_TRUE(syncDone());
	EXPECT_EQ(p.cloudMode(), 0);
	EXPECT_EQ(tree(stored("games/second")), server);
	EXPECT_EQ(read(local("slot1.sav")), "server");

	// Then a load and an upload that work: nothing was deleted in the store.
	p.cloudPassword() = "s3cret-pw";
	p.syncAndlaunchGame();
	ASSERT_TRUE(syncDone());
	ASSERT_EQ(p.cloudMode(), 1);
	p.graceOver();
	p.tick();
	EXPECT_TRUE(quitted(w, 60));
	EXPECT_EQ(tree(stored("games/second")), server);
	EXPECT_EQ(read(stored("games/second/slot2.sav")), "server2");
}

TEST_F(Cloud, ACrashedClientIsAFailedLoad)
{
	p.cloudDir() = "games/fourth";
	write(stored("games/fourth/slot1.sav"), "server");
	write(local("slot1.sav"), "machine");
	p.syncAndlaunchGame();
	ASSERT_TRUE(p.syncRunning());
	ASSERT_GT(p.syncPid(), 0);
	kill((pid_t)p.syncPid(), SIGKILL);
	ASSERT_TRUE(syncDone());
	EXPECT_EQ(p.cloudMode(), 0);
	EXPECT_EQ(p.gamePid(), 0u) << "no game after a failed load";
	EXPECT_EQ(p.status(), "Failed to load cloud save");
	EXPECT_EQ(read(local("slot1.sav")), "machine");
	EXPECT_EQ(read(stored("games/fourth/slot1.sav")), "server");
}

TEST_F(Cloud, AQuitOrACloseDuringTheUploadWaitsForIt)
{
	p.cloudDir() = "games/third";
	QDir().mkpath(stored("games/third"));
	p.exePath().clear();
	p.syncAndlaunchGame();
	ASSERT_TRUE(syncDone());
	ASSERT_EQ(p.cloudMode(), 1);
	write(local("slot1.sav"), "played");
	p.graceOver();
	p.tick();
	ASSERT_TRUE(p.syncRunning());
	w->close();
	w->quitApplication();
	EXPECT_FALSE(w.isNull());
	EXPECT_TRUE(quitted(w, 60));
	EXPECT_EQ(read(stored("games/third/slot1.sav")), "played");
}

class Prepared : public Saves {
protected:
	QString record;
	void SetUp() override
	{
		Saves::SetUp();
		// The script host stand-in records its arguments.
		record = tmp.path() + "/cscript.txt";
		QString bin = tmp.path() + "/bin";
		write(bin + "/cscript", ("#!/bin/sh\nprintf '%s|%s\\n' \"$1\" \"$2\" >> '" + record + "'\n").toUtf8());
		chmod((bin + "/cscript").toLocal8Bit().constData(), 0755);
		setenv("PATH", (bin + ":" + qgetenv("PATH")).toLocal8Bit().constData(), 1);
	}
	QStringList recorded() { return QString::fromUtf8(read(record)).split('\n', Qt::SkipEmptyParts); }
	void newStart()
	{
		kill((pid_t)p.gamePid(), SIGKILL);
		p.gamePid() = 0;
	}
};

TEST_F(Prepared, APatchIsFetchedAndUnpackedOnceAndItsScriptRunsAtEveryStart)
{
	QString src = tmp.path() + "/patch-src";
	write(src + "/patch.vbs", "script");
	write(src + "/readme.txt", "read me");
	QString name = QString("patch-%1.zip").arg(QFileInfo(tmp.path()).fileName());
	ASSERT_TRUE(JlCompress::compressDir(servers->filesRoot() + "/" + name, src, true));
	p.patchUrl() = servers->filesUrl(name);
	int before = servers->fileRequests();

	p.launchGame();
	ASSERT_TRUE(settle([&] { return p.gamePid() != 0; }));
	QStringList unpacked = QDir(p.iniDir() + "/patch").entryList({"*_dir"}, QDir::Dirs);
	ASSERT_EQ(unpacked.size(), 1);
	QString folder = p.iniDir() + "/patch/" + unpacked[0];
	EXPECT_EQ(recorded(), QStringList{QFileInfo(folder + "/patch.vbs").absoluteFilePath() + "|" + game});
	struct stat st;
	ASSERT_EQ(stat((p.iniDir() + "/patch").toLocal8Bit().constData(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0700u);

	QFile::remove(folder + "/readme.txt");
	newStart();
	p.launchGame();
	ASSERT_TRUE(settle([&] { return p.gamePid() != 0; }));
	EXPECT_EQ(recorded().size(), 2);
	EXPECT_EQ(servers->fileRequests(), before + 1) << "downloaded once";
	EXPECT_FALSE(QFile::exists(folder + "/readme.txt")) << "unpacked once";

	// A patch not from https is not fetched; the game starts without it.
	newStart();
	p.patchUrl() = QString("http://127.0.0.1:%1/dl/%2").arg(servers->files_port).arg(name);
	p.launchGame();
	EXPECT_NE(p.gamePid(), 0u);
	EXPECT_EQ(recorded().size(), 2);
}

// Archives with symbolic links, or with a path that leaves the folder through
// a link already there, are refused whole before anything is written: in
// the extraction itself, the local save archive, the prepared save and the
// patch (whose script would otherwise run).
TEST_F(Prepared, ArchivesWithLinksAreRefusedInEveryUse)
{
	QString outside = tmp.path() + "/outside";
	QDir().mkpath(outside);
	const struct {
		const char *what;
		std::vector<zip_entry> entries;
		bool linkInTarget; // the folder holds "out" -> outside before the extraction
	} cases[] = {
		{"a link to outside, then a file under it",
		 {{"good.sav", ""}, {"lnk", outside}, {"lnk/evil.sav", ""}, {"patch.vbs", ""}}, false},
		{"a relative link upwards, then a file under it",
		 {{"lnk", "../../../outside"}, {"lnk/evil.sav", ""}, {"patch.vbs", ""}}, false},
		{"a link alone, pointing inside", {{"sub/good.sav", ""}, {"inside", "sub"}, {"patch.vbs", ""}}, false},
		{"a link as the last entry", {{"good.sav", ""}, {"patch.vbs", ""}, {"evil.sav", outside + "/evil.sav"}}, false},
		{"a plain file through a link already in the folder",
		 {{"good.sav", ""}, {"out/evil.sav", ""}, {"patch.vbs", ""}}, true},
	};
	int n = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		QString zip = tmp.path() + QString("/links-%1.zip").arg(n++);
		link_zip(zip, c.entries);
		auto prepare = [&](const QString &folder) {
			QDir(folder).removeRecursively();
			QDir().mkpath(folder);
			if (c.linkInTarget)
				ASSERT_TRUE(QFile::link(outside, folder + "/out"));
		};
		auto nothingWritten = [&](const QString &folder) {
			EXPECT_EQ(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
			EXPECT_FALSE(QFile::exists(folder + "/good.sav"));
			EXPECT_EQ(links(folder), c.linkInTarget ? QStringList{"out"} : QStringList());
		};

		// The extraction.
		QString target = tmp.path() + "/target";
		prepare(target);
		EXPECT_TRUE(ExtractArchive(zip, target).isEmpty());
		nothingWritten(target);

		// The local save archive: refused, it stays; the game's folder keeps
		// no file of it.
		prepare(p.localDir());
		write(local("mine.sav"), "mine");
		QDir().mkpath(QFileInfo(p.localSaveArchive()).path());
		QFile::remove(p.localSaveArchive());
		ASSERT_TRUE(QFile::copy(zip, p.localSaveArchive()));
		p.localMode() = 0;
		p.restoreLocalSave();
		nothingWritten(p.localDir());
		EXPECT_TRUE(QFile::exists(p.localSaveArchive()));
		QFile::remove(p.localSaveArchive());

		// The prepared save: refused and removed; the game starts without it.
		QString download = p.iniDir() + "/perfect/" + QFileInfo(zip).fileName();
		prepare(download + "_dir");
		write(download, read(zip));
		p.saveFileDownloaded(download);
		EXPECT_NE(p.gamePid(), 0u);
		EXPECT_FALSE(QFile::exists(download));
		EXPECT_EQ(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
		EXPECT_EQ(links(p.localDir()), c.linkInTarget ? QStringList{"out"} : QStringList());
		newStart();

		// The patch: refused and removed; no script runs, the game starts.
		download = p.iniDir() + "/patch/" + QFileInfo(zip).fileName();
		QDir().mkpath(p.iniDir() + "/patch");
		write(download, read(zip));
		if (c.linkInTarget) {
			QDir().mkpath(download + "_dir");
			ASSERT_TRUE(QFile::link(outside, download + "_dir/out"));
		}
		p.patchFileDownloaded(download);
		EXPECT_NE(p.gamePid(), 0u);
		EXPECT_FALSE(QFile::exists(download));
		EXPECT_FALSE(QFile::exists(download + "_dir"));
		EXPECT_FALSE(QFile::exists(record)) << "no script ran";
		EXPECT_EQ(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
		newStart();
	}

	// The same archive without its links is taken.
	QString fine = tmp.path() + "/fine.zip", target = tmp.path() + "/fine";
	link_zip(fine, {{"good.sav", ""}, {"sub/good.sav", ""}});
	EXPECT_EQ(ExtractArchive(fine, target).size(), 2);
	EXPECT_EQ(read(target + "/sub/good.sav"), "zip:sub/good.sav");
}

TEST_F(Prepared, APreparedSaveReplacesSavesOfTheSameName)
{
	QString src = tmp.path() + "/save-src";
	write(src + "/a.sav", "prepared");
	write(src + "/sub/b.sav", "prepared b");
	write(src + "/readme.txt", "not a save");
	QString name = QString("save-%1.zip").arg(QFileInfo(tmp.path()).fileName());
	ASSERT_TRUE(JlCompress::compressDir(servers->filesRoot() + "/" + name, src, true));
	write(local("a.sav"), "mine");
	write(local("other.sav"), "other");
	p.perfectSaveUrl() = servers->filesUrl(name);

	p.downloadAndlaunchGame();
	ASSERT_TRUE(settle([&] { return p.gamePid() != 0; }));
	EXPECT_EQ(tree(p.localDir()), (QStringList{"a.sav", "other.sav", "sub/", "sub/b.sav"}));
	EXPECT_EQ(read(local("a.sav")), "prepared");
	EXPECT_EQ(read(local("other.sav")), "other");
	EXPECT_EQ(QDir(p.iniDir() + "/perfect").entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot).size(), 1)
		<< "the archive stays, its unpack folder goes";

	// An archive with an entry outside its folder: refused and removed.
	newStart();
	QString evil = QString("evil-%1.zip").arg(QFileInfo(tmp.path()).fileName());
	raw_zip(servers->filesRoot() + "/" + evil, {"good.sav", "../../evil.sav"});
	p.perfectSaveUrl() = servers->filesUrl(evil);
	p.downloadAndlaunchGame();
	ASSERT_TRUE(settle([&] { return p.gamePid() != 0; }));
	EXPECT_FALSE(QFile::exists(local("good.sav")));
	EXPECT_FALSE(QFile::exists(p.iniDir() + "/evil.sav"));
	EXPECT_FALSE(QFile::exists(tmp.path() + "/evil.sav"));
	EXPECT_EQ(QDir(p.iniDir() + "/perfect").entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
}

} // namespace

int main(int argc, char **argv)
{
	// Before any thread: mounts of our own, to trust the test's CA.
	own_mounts = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
	QTemporaryDir home;
	launcher_test_home(home.path());
	QApplication app(argc, argv);
	::testing::InitGoogleTest(&argc, argv);
	Servers s;
	if (!s.start()) {
		fprintf(stderr, "the stand-in servers did not start\n");
		return 1;
	}
	servers = &s;
	return RUN_ALL_TESTS();
}
