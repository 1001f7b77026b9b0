/* Cloud saves through the sync client, and local save archives. */
#include "brivak_launcher_basic.h"

#include "center_window.h"
#include "webdav_thread.h"
#include "welcome_page.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QRegExp>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <JlCompress.h>
#include <quazip.h>
#include <quazipfileinfo.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

/* A sync that has not ended by then is ended and counts as failed. */
const int kSyncLimitMs = 15 * 60 * 1000;

// These flags are added to Dirs and Files so that hidden and system entries are copied and removed
// too, while "." and ".." are skipped, which keeps the recursion from looping into the same folder
// or its parent.
const QDir::Filters kEntries = QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;

/* The client's not-found line, in both of the forms clients print. */
const char *const kNotFoundMarkers[] = {"404 QNetworkReply::NetworkError(ContentNotFoundError)",
					"404 QNetworkReply::ContentNotFoundError"};
// scanSyncOutput shows the quoted text after this marker as the file being synced.
const char kPropagationMarker[] = "Completed propagation of";

QString join(const QString &folder, const QString &name)
{
	return QDir(folder).filePath(name);
}

// An empty or invalid pattern means "every file": copyMatching then copies all files and
// RemoveMatchingFiles removes the whole folder.
bool takesAll(const QRegExp &re)
{
	return re.pattern().isEmpty() || !re.isValid();
}

/* Each part of a store path is one plain folder name. */
bool safeStorePath(const QString &path)
{
	// With an empty cloudDir, the sync URL built in runCloudSync would end at the account's WebDAV
	// root.
	if (path.isEmpty())
		return false;
	// Every part is checked by isSafeSegment. One failing part rejects the whole path.
	for (const QString &part : path.split('/'))
		if (!BrivakLauncherBasic::isSafeSegment(part))
			return false;
	return true;
}

// Recurses through every subfolder and creates each one at the destination even when no file
// inside it matches. The pattern is tried against the bare file name with exactMatch, so "save.*"
// takes "save1" but not "mysave1". It goes on after a failure and returns true only if every
// mkpath and copy succeeded.
bool copyMatching(const QString &source, const QString &destination, const QRegExp &re)
{
	QDir src(source);
	bool ok = true;
	for (const QString &name : src.entryList(QDir::Dirs | kEntries)) {
		if (!QDir().mkpath(join(destination, name)))
			ok = false;
		else if (!copyMatching(join(source, name), join(destination, name), re))
			ok = false;
	}
	for (const QString &name : src.entryList(QDir::Files | kEntries)) {
		if (!takesAll(re) && !re.exactMatch(name))
			continue;
		// QFile::copy does not overwrite, so an old copy is removed first. If that removal fails,
		// the copy fails and is counted.
		QFile::remove(join(destination, name));
		if (!QFile::copy(join(source, name), join(destination, name)))
			ok = false;
	}
	return ok;
}

// Only matching files go; folders stay, even when they end up empty.
bool removeMatching(const QString &folder, const QRegExp &re)
{
	QDir dir(folder);
	bool ok = true;
	for (const QString &name : dir.entryList(QDir::Dirs | kEntries))
		if (!removeMatching(join(folder, name), re))
			ok = false;
	for (const QString &name : dir.entryList(QDir::Files | kEntries))
		if (re.exactMatch(name) && !dir.remove(name))
			ok = false;
	return ok;
}

} // namespace

// Returns an empty string on any failure. lstat reports a link as a link, so a link planted at
// this path fails S_ISDIR. A folder owned by another user is also refused, and chmod 0700 leaves
// it readable only by this user.
QString PrivateTempDir()
{
	QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
		      "/brivak-launcher";
	if (!QDir().mkpath(dir))
		return QString();
	struct stat st;
	QByteArray path = dir.toLocal8Bit();
	if (lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
	    chmod(path.constData(), 0700) != 0)
		return QString();
	return dir;
}

// True for an empty folder, for a folder equal to one of the kept locations, and for any parent of
// one. For example, with home "/home/u", both "/home/u" and "/home" are protected, but
// "/home/u/Games/save" is not. Paths are canonicalized first, so a link to the home folder is
// caught as well.
bool IsProtectedFolder(const QString &folder)
{
	if (folder.isEmpty())
		return true;
	QFileInfo info(folder);
	QString path = info.exists() ? info.canonicalFilePath() : QDir::cleanPath(info.absoluteFilePath());
	QStringList kept = {"/", QDir::homePath(), QCoreApplication::applicationDirPath(), QDir::currentPath()};
	for (auto location : {QStandardPaths::DesktopLocation, QStandardPaths::DocumentsLocation,
			      QStandardPaths::MusicLocation, QStandardPaths::MoviesLocation,
			      QStandardPaths::PicturesLocation, QStandardPaths::DownloadLocation,
			      QStandardPaths::GenericDataLocation, QStandardPaths::GenericConfigLocation,
			      QStandardPaths::GenericCacheLocation, QStandardPaths::TempLocation})
		kept += QStandardPaths::writableLocation(location);
	for (const QString &k : kept) {
		if (k.isEmpty())
			continue;
		QFileInfo ki(k);
		QString p = ki.exists() ? ki.canonicalFilePath() : QDir::cleanPath(ki.absoluteFilePath());
		// The endsWith test covers the root: for path "/", the prefix stays "/" and every kept
		// location starts with it.
		if (path == p || p.startsWith(path.endsWith('/') ? path : path + "/"))
			return true;
	}
	return false;
}

// A missing source is a success with nothing copied, for example a game that has no save yet. The
// destination must already exist, so callers create it first.
bool CopyMatchingFiles(const QString &source, const QString &destination, const QString &pattern)
{
	if (destination.isEmpty())
		return false;
	if (!QFileInfo(source).isDir())
		return true;
	return copyMatching(source, destination, QRegExp(pattern, Qt::CaseSensitive, QRegExp::RegExp));
}

namespace {

/* The path with its existing part resolved (links followed); empty when a
 * part of it is a link that leads nowhere. */
QString resolvedPath(const QString &path)
{
	// Walks up the path, moving its last part into rest, until it reaches an entry that exists or
	// is a dangling link. That entry is resolved and rest is appended again. For example, with
	// only "/a" existing, "/a/b/c" gives canonical("/a") + "/b/c". A dangling link has an empty
	// canonical path, so the result is empty.
	QString existing = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
	QString rest;
	while (!QFileInfo::exists(existing) && !QFileInfo(existing).isSymLink()) {
		int slash = existing.lastIndexOf('/');
		if (slash < 0)
			return QString();
		rest = existing.mid(slash) + rest;
		existing = slash == 0 ? QString("/") : existing.left(slash);
	}
	QString canonical = QFileInfo(existing).canonicalFilePath();
	return canonical.isEmpty() ? QString() : QDir::cleanPath(canonical + rest);
}

/* Every entry of the archive is a plain file or folder that lands inside
 * `folder`, also through links already there. */
bool archiveStaysInside(const QString &archive, const QString &folder)
{
	QuaZip zip(archive);
	if (!zip.open(QuaZip::mdUnzip))
		return false;
	QString base = resolvedPath(folder);
	// A folder that cannot be resolved refuses the archive.
	bool inside = !base.isEmpty();
	for (bool more = zip.goToFirstFile(); inside && more; more = zip.goToNextFile()) {
		QuaZipFileInfo64 info;
		if (!zip.getCurrentFileInfo(&info) || info.isSymbolicLink()) {
			inside = false;
			break;
		}
		const QString &entry = info.name;
		// Absolute names, backslashes, colons and ".." parts are refused before any resolving.
		if (entry.isEmpty() || entry.startsWith('/') || entry.contains('\\') ||
		    entry.contains(':') || entry.split('/').contains("..")) {
			inside = false;
			break;
		}
		// Resolving through links already in the folder catches an entry such as "d/x" where "d"
		// is a link that leads outside.
		QString target = resolvedPath(base + "/" + entry);
		// The root is a special case so that the prefix is "/" rather than "//".
		inside = target == base || target.startsWith(base == "/" ? base : base + "/");
	}
	zip.close();
	return inside;
}

} // namespace

// Returns an empty list on refusal, the same as a failed extraction, so callers only need to test
// isEmpty.
QStringList ExtractArchive(const QString &archive, const QString &folder)
{
	if (!archiveStaysInside(archive, folder)) {
		qWarning("ExtractArchive: an entry is a link or points outside the folder; archive refused");
		return QStringList();
	}
	return JlCompress::extractDir(archive, folder);
}

// A take-all pattern removes the folder itself. That is why callers run mkpath on localDir again
// afterwards.
bool RemoveMatchingFiles(const QString &folder, const QString &pattern)
{
	if (IsProtectedFolder(folder)) {
		qWarning("RemoveMatchingFiles: refused to remove saves from a protected folder");
		return false;
	}
	QRegExp re(pattern, Qt::CaseSensitive, QRegExp::RegExp);
	if (takesAll(re))
		return QDir(folder).removeRecursively();
	return removeMatching(folder, re);
}

// Loading starts only with an account set, no sync running (cloudMode 0) and no game being
// watched.
void BrivakLauncherBasic::syncAndlaunchGame()
{
	/* While the game runs its save folder is the game's. */
	if (cloudUser.isEmpty() || cloudPassword.isEmpty() || cloudMode != 0 ||
	    (gameCheckTimer && gameCheckTimer->isActive()) || launchCancelled())
		return;
	syncCloudSaveBeforeLaunch();
}

void BrivakLauncherBasic::syncCloudSaveBeforeLaunch()
{
	// cloudMode is 1 while the save is loaded before the launch, 2 while it is uploaded after the
	// game quits, and 0 otherwise. The order here is: keep the machine's save in cloudBackupDir,
	// clear localDir, sync into cloudCacheDir, then processFinish copies the cache into localDir.
	cloudMode = 1;
	/* The save is moved out of the game's folder only when every file of
	 * it was kept first. */
	if (localDir.isEmpty() || cloudBackupDir.isEmpty() || !safeStorePath(cloudDir) ||
	    !QDir().mkpath(localDir) || !QDir().mkpath(cloudBackupDir) ||
	    !CopyMatchingFiles(localDir, cloudBackupDir, filePattern) ||
	    !RemoveMatchingFiles(localDir, filePattern)) {
		cloudMode = 0;
		centerWindow->setStatusText(tr("Failed to load cloud save"));
		centerWindow->getWelcomePage()->getLaunchNowButton()->setEnabled(true);
		return;
	}
	// The folder may have been removed whole by RemoveMatchingFiles.
	QDir().mkpath(localDir);
	runCloudSync();
}

bool BrivakLauncherBasic::syncCloudSaveAfterQuit()
{
	cloudMode = 2;
	// The game's save is copied into the cache, and the sync then uploads that cache.
	if (localDir.isEmpty() || !QDir().mkpath(localDir) || !QDir().mkpath(cloudCacheDir) ||
	    !CopyMatchingFiles(localDir, cloudCacheDir, filePattern)) {
		syncFailed();
		return false;
	}
	runCloudSync();
	// Returns false once the upload has ended through syncFailed, which resets cloudMode to 0.
	return cloudMode == 2;
}

QString BrivakLauncherBasic::dataDir()
{
	// Two folders above the program's own folder.
	return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath("../../data/brivak-launcher/");
}

bool BrivakLauncherBasic::syncRunning() const
{
	return syncProcess && syncProcess->state() != QProcess::NotRunning;
}

/* The password reaches the client in an owner-only netrc of a private home,
 * never on its command line. */
bool BrivakLauncherBasic::writeNetrc()
{
	// An earlier home is removed first so it is not left behind.
	removeNetrc();
	QString base = PrivateTempDir();
	if (base.isEmpty() || !syncCanUse(cloudUser, cloudPassword))
		return false;
	// The folder name carries the process id, so it is specific to this process.
	netrcHome = base + "/sync-home-" + QString::number(getpid());
	if (!QDir().mkpath(netrcHome) || chmod(netrcHome.toLocal8Bit().constData(), 0700) != 0)
		return false;
	QFile f(netrcHome + "/.netrc");
	if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
	    !f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
		return false;
	// Only the host name goes into the netrc. For example, "host:8443/sub" gives "host".
	QString host = QUrl("https://" + webdavHost).host();
	QByteArray line = ("machine " + host + " login " + cloudUser + " password " + cloudPassword + "\n").toUtf8();
	// A short write counts as failure.
	return f.write(line) == line.size();
}

void BrivakLauncherBasic::removeNetrc()
{
	if (!netrcHome.isEmpty())
		QDir(netrcHome).removeRecursively();
	netrcHome.clear();
}

void BrivakLauncherBasic::runCloudSync()
{
	QDir().mkpath(cloudCacheDir);
	QString folder = dataDir() + "nextcloudcmd/";
	// The process object is made before the netrc is written. syncFailed and processFinish both
	// work on syncProcess.
	syncProcess = new QProcess(this);
	syncProcess->setProgram(folder + "nextcloudcmd");
	syncProcess->setWorkingDirectory(folder);
	// "-n" makes nextcloudcmd take the login from .netrc, which is why only the user name is
	// passed here.
	syncProcess->setArguments({"--non-interactive", "--logdebug", "-n", "--user", cloudUser,
				   cloudCacheDir, "https://" + webdavHost + "/remote.php/webdav/" + cloudDir});
	connect(syncProcess, SIGNAL(readyReadStandardOutput()), this, SLOT(readFromStdOut()));
	connect(syncProcess, SIGNAL(readyReadStandardError()), this, SLOT(readFromStdErr()));
	connect(syncProcess, SIGNAL(errorOccurred(QProcess::ProcessError)), this,
		SLOT(processError(QProcess::ProcessError)));
	connect(syncProcess, SIGNAL(finished(int, QProcess::ExitStatus)), this, SLOT(processFinish()));
	// Clearing these keeps a partial line from an earlier run out of this one, and lets this run
	// create the missing server folder once.
	syncOutput.clear();
	mkcolSent = false;

	/* An account the client cannot be given is a failed sync: the
	 * launcher stays and says so. */
	if (!writeNetrc()) {
		qWarning("runCloudSync: the sync client's account file could not be written");
		removeNetrc();
		syncFailed();
		return;
	}
	QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
	// The client looks for .netrc in HOME, and its XDG config goes under the private home too, so
	// removeNetrc deletes both.
	env.insert("HOME", netrcHome);
	env.insert("XDG_CONFIG_HOME", netrcHome + "/.config");
	syncProcess->setProcessEnvironment(env);
	syncProcess->start(QIODevice::ReadWrite);
	// When the client does not start, a load puts the machine's save back; in either mode the
	// launcher then quits.
	if (!syncProcess->waitForStarted(5000)) {
		qWarning("runCloudSync: the sync client did not start");
		removeNetrc();
		if (cloudMode == 1)
			cloudLoadFailed();
		quitApplication();
		return;
	}
	// Single-shot timer: kill makes the client finish with a crash exit, which processFinish
	// counts as failed.
	delete syncTimer;
	syncTimer = new QTimer(this);
	syncTimer->setSingleShot(true);
	connect(syncTimer, SIGNAL(timeout()), this, SLOT(onSyncTimeout()));
	syncTimer->start(kSyncLimitMs);
}

void BrivakLauncherBasic::onSyncTimeout()
{
	if (syncRunning()) {
		qWarning("runCloudSync: the sync took too long and is ended");
		syncProcess->kill();
	}
}

void BrivakLauncherBasic::scanSyncOutput(const QByteArray &line)
{
	for (const char *marker : kNotFoundMarkers) {
		// indexOf > 0 skips a marker at the very start of a line. mkcolSent allows only one MKCOL,
		// which creates the missing folder on the server, per sync run.
		if (line.indexOf(marker) > 0 && !mkcolSent) {
			mkcolSent = true;
			auto *thread = new WebDavThread("https://" + webdavHost + "/remote.php/webdav");
			thread->setCredentials(cloudUser, cloudPassword);
			thread->startMkcol(cloudDir);
		}
	}
	int p = line.indexOf(kPropagationMarker);
	if (p > 0) {
		// For a line such as: … Completed propagation of "s/1.dat" …, the status becomes "Syncing
		// cloud save:s/1.dat". Empty or unclosed quotes leave the status unchanged.
		int open = line.indexOf('"', p);
		int close = open < 0 ? -1 : line.indexOf('"', open + 1);
		if (close > open + 1)
			centerWindow->setStatusText(tr("Syncing cloud save:") +
						    QString::fromUtf8(line.mid(open + 1, close - open - 1)));
	}
}

/* Output is examined by whole lines, also when a line comes in pieces. */
void BrivakLauncherBasic::readFromStdOut()
{
	QProcess *process = qobject_cast<QProcess *>(sender());
	if (!process)
		return;
	QByteArray chunk = process->readAllStandardOutput();
	// Output from any other process is read and dropped.
	if (process == syncProcess)
		takeSyncOutput(chunk);
}

// An incomplete tail stays in syncOutput until more arrives. For example, "ab\ncd" handles "ab"
// now and keeps "cd".
void BrivakLauncherBasic::takeSyncOutput(const QByteArray &chunk)
{
	syncOutput += chunk;
	int end;
	while ((end = syncOutput.indexOf('\n')) >= 0) {
		QByteArray line = syncOutput.left(end);
		syncOutput.remove(0, end + 1);
		// A line containing the password is left out of the log but is still scanned.
		if (!cloudPassword.isEmpty() && line.contains(cloudPassword.toUtf8()))
			qDebug("sync: (a line with the password left out)");
		else
			qDebug("sync: %s", line.constData());
		scanSyncOutput(line);
	}
}

void BrivakLauncherBasic::readFromStdErr()
{
	QProcess *process = qobject_cast<QProcess *>(sender());
	if (!process)
		return;
	QByteArray chunk = process->readAllStandardError();
	// Standard error is not split into lines, so a chunk containing the password is dropped whole.
	if (!cloudPassword.isEmpty() && chunk.contains(cloudPassword.toUtf8()))
		return;
	qDebug("sync (errors): %s", chunk.constData());
}

// Failures arrive through finished in processFinish, or through waitForStarted in runCloudSync.
void BrivakLauncherBasic::processError(QProcess::ProcessError) {}

/* The load failed: the cache goes whole with the client's journal (a cache
 * without the save but with its journal would delete the save on the
 * server at the next sync), and the machine's own save comes back. */
void BrivakLauncherBasic::cloudLoadFailed()
{
	// The cache is removed before the machine's save is restored.
	if (!cloudCacheDir.isEmpty())
		QDir(cloudCacheDir).removeRecursively();
	// The backup is copied back only if localDir was cleared and re-created.
	if (RemoveMatchingFiles(localDir, filePattern) && QDir().mkpath(localDir))
		CopyMatchingFiles(cloudBackupDir, localDir, filePattern);
	centerWindow->setStatusText(tr("Failed to load cloud save"));
	cloudMode = 0;
	centerWindow->getWelcomePage()->getLaunchNowButton()->setEnabled(true);
}

void BrivakLauncherBasic::processFinish()
{
	QProcess *process = qobject_cast<QProcess *>(sender());
	// A direct call, with no sender, is also accepted.
	if (process && process != syncProcess)
		return;
	// A last line without a newline is scanned here but not logged.
	if (!syncOutput.isEmpty()) {
		scanSyncOutput(syncOutput);
		syncOutput.clear();
	}
	if (syncTimer)
		syncTimer->stop();
	removeNetrc();
	// Success needs a normal exit with code 0.
	bool ok = syncProcess->exitStatus() == QProcess::NormalExit && syncProcess->exitCode() == 0;
	/* A launch cancelled meanwhile puts the machine's own save back. */
	if (cloudMode == 1 && ok && !quitPending && !launchCancelled() &&
	    CopyMatchingFiles(cloudCacheDir, localDir, filePattern)) {
		centerWindow->setStatusText(tr("Cloud save load finish, game is now launching..."));
		launchGame();
	} else if (cloudMode == 2 && ok) {
		// The return skips the quitPending step below, since the launcher quits anyway.
		quitApplication();
		return;
	} else {
		syncFailed();
	}
	// A quit asked for during the sync is carried out once the result has been handled.
	if (quitPending)
		quitApplication();
}

/* A load puts the machine's own save back; an upload leaves the save as the
 * game left it. Either way the launcher stays and says so. */
void BrivakLauncherBasic::syncFailed()
{
	// With cloudMode 0 nothing happens.
	if (cloudMode == 1) {
		cloudLoadFailed();
	} else if (cloudMode == 2) {
		if (!cloudCacheDir.isEmpty())
			QDir(cloudCacheDir).removeRecursively();
		centerWindow->setStatusText(tr("Failed to load cloud save"));
		cloudMode = 0;
	}
}

// localMode 2 means the save is being archived. It returns to 0 only after the machine's save is
// back following a quit; until then onCheckGameTimer does not quit.
void BrivakLauncherBasic::backupLocalSave(bool afterQuit)
{
	localMode = 2;
	if (localDir.isEmpty() || localCacheDir.isEmpty() || !QDir().mkpath(localDir) ||
	    !QDir().mkpath(localCacheDir))
		return;
	// The old archive goes first, so a failed write leaves no archive rather than an outdated one.
	QFile::remove(localSaveArchive);
	bool written = CopyMatchingFiles(localDir, localCacheDir, filePattern) &&
		       JlCompress::compressDir(localSaveArchive, localCacheDir, true);
	// The cache is only used to build the archive.
	QDir(localCacheDir).removeRecursively();
	if (afterQuit && written && QDir().mkpath(localBackupDir) &&
	    RemoveMatchingFiles(localDir, filePattern)) {
		QDir().mkpath(localDir);
		CopyMatchingFiles(localBackupDir, localDir, filePattern);
		localMode = 0;
	}
}

// localMode 1 means the archived save is in place for the game. Without an archive, the folders
// stay as they are but the mode stays 1, so backupLocalSave runs after the game quits.
void BrivakLauncherBasic::restoreLocalSave()
{
	localMode = 1;
	if (localDir.isEmpty() || localBackupDir.isEmpty() || !QDir().mkpath(localDir) ||
	    !QDir().mkpath(localBackupDir))
		return;
	if (!QFile::exists(localSaveArchive))
		return;
	// The machine's save is kept in localBackupDir before localDir is cleared.
	if (!CopyMatchingFiles(localDir, localBackupDir, filePattern) ||
	    !RemoveMatchingFiles(localDir, filePattern))
		return;
	QDir().mkpath(localDir);
	// The archive is deleted only after an extraction that produced files; if the archive is
	// refused, it is kept.
	if (!ExtractArchive(localSaveArchive, localDir).isEmpty())
		QFile::remove(localSaveArchive);
}
