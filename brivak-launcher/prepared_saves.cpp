/* Prepared saves and patches. */
#include "brivak_launcher_basic.h"

#include "remote_text_thread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <sys/stat.h>
#include <unistd.h>

namespace {

/* The download folder of patches holds scripts that are run: it belongs to
 * this user and no one else can write to it. */
bool makeOwnerOnly(const QString &folder)
{
	// mkpath also succeeds for an existing folder; lstat then refuses a symlink in its place
	// (S_ISDIR fails for a link) and a folder of another user before tightening it to 0700.
	if (!QDir().mkpath(folder))
		return false;
	QByteArray path = QDir::cleanPath(folder).toLocal8Bit();
	struct stat st;
	return lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
	       chmod(path.constData(), 0700) == 0;
}

} // namespace

void BrivakLauncherBasic::downloadAndlaunchGame()
{
	// Nothing happens without a save URL or after the launch was cancelled; launchChosen is set
	// before the download starts.
	if (perfectSaveUrl.isEmpty() || launchCancelled())
		return;
	launchChosen = true;
	auto *thread = new RemoteTextThread(perfectSaveUrl.toUtf8().toStdString(), std::string(),
					    std::string(), true);
	// The file name comes from the URL, so a repeated URL reuses the archive already in
	// iniDir/perfect/.
	thread->downloadDir = iniDir + "/perfect/";
	connect(thread, &RemoteTextThread::Result, this, &BrivakLauncherBasic::saveFileDownloadFinished);
	thread->start(QThread::InheritPriority);
}

void BrivakLauncherBasic::saveFileDownloadFinished(QString text, QString)
{
	// An empty text means the download failed; the game launches without the save.
	if (text.isEmpty()) {
		launchGame();
		return;
	}
	QString folder = QFileInfo(text + "_dir").absoluteFilePath();
	// When ExtractArchive gives an empty result, the archive and its folder are deleted, so the
	// next run with this URL downloads again instead of reusing the cached file.
	if (ExtractArchive(text, folder).isEmpty()) {
		QFile::remove(text);
		QDir(folder).removeRecursively();
	} else {
		// Matching files are copied into localDir, created when missing; the extracted folder is
		// removed but the archive stays cached.
		if (!localDir.isEmpty() && QDir().mkpath(localDir))
			CopyMatchingFiles(folder, localDir, filePattern);
		QDir(folder).removeRecursively();
	}
	launchGame();
}

void BrivakLauncherBasic::patchAndlaunchGame()
{
	if (patchUrl.isEmpty())
		return;
	/* The script is run: it comes only over verified https into a folder
	 * of this user alone. */
	QString folder = iniDir + "/patch/";
	if (!patchUrl.startsWith("https://", Qt::CaseInsensitive) || !makeOwnerOnly(folder)) {
		qWarning("patchAndlaunchGame: the patch is not fetched (no https, or its folder is not private)");
		launchGameProcess();
		return;
	}
	auto *thread = new RemoteTextThread(patchUrl.toUtf8().toStdString(), std::string(), std::string(), true);
	thread->downloadDir = folder;
	connect(thread, &RemoteTextThread::Result, this, &BrivakLauncherBasic::patchFileDownloadFinished);
	thread->start(QThread::InheritPriority);
}

void BrivakLauncherBasic::patchFileDownloadFinished(QString text, QString)
{
	if (text.isEmpty()) {
		launchGameProcess();
		return;
	}
	QString folder = QFileInfo(text + "_dir").absoluteFilePath();
	QString script = folder + "/patch.vbs";
	// A script left by an earlier extraction is reused without extracting again; otherwise a
	// failed extraction deletes archive and folder and launches unpatched.
	if (!QFile::exists(script)) {
		if (ExtractArchive(text, folder).isEmpty()) {
			QFile::remove(text);
			QDir(folder).removeRecursively();
			launchGameProcess();
			return;
		}
	}
	if (QFile::exists(script))
		runPatchScript(script);
	launchGameProcess();
}

void BrivakLauncherBasic::runPatchScript(const QString &script)
{
	QProcess process;
	process.setProgram("cscript");
	process.setArguments({script, exePath});
	process.start(QIODevice::ReadWrite);
	// Blocks the calling thread for at most 1 s to start and 3 s to finish; a script still running
	// then is killed when the QProcess is destroyed.
	if (process.waitForStarted(1000))
		process.waitForFinished(3000);
}
