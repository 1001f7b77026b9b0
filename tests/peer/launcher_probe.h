// The launcher's controller opened up for tests: its members and slots, and
// waiting for what it does on the GUI thread.
#pragma once

#include "../unit/launcher_qt_main.h" // IWYU pragma: keep
#include "../unit/test_wait.h"
#include "brivak_launcher_basic.h"
#include "center_window.h"
#include "welcome_page.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

// Each accessor returns a reference to the window's own field, so a test can set state directly as
// well as read it. w must point to a live window.
struct BrivakLauncherBasicProbe {
	BrivakLauncherBasic *w;
	QString &launcherCmd() { return w->launcherCmd; }
	QString &launcherProgram() { return w->launcherProgram; }
	QString &exePath() { return w->exePath; }
	QString &extraExeName() { return w->extraExeName; }
	QString &ownAccountWord() { return w->ownAccountWord; }
	QString &cloudUser() { return w->cloudUser; }
	QString &cloudPassword() { return w->cloudPassword; }
	QString &cloudDir() { return w->cloudDir; }
	QString &cloudCacheDir() { return w->cloudCacheDir; }
	QString &cloudBackupDir() { return w->cloudBackupDir; }
	QString &localDir() { return w->localDir; }
	QString &filePattern() { return w->filePattern; }
	QString &localBackupDir() { return w->localBackupDir; }
	QString &localSaveArchive() { return w->localSaveArchive; }
	QString &localCacheDir() { return w->localCacheDir; }
	QString &webdavHost() { return w->webdavHost; }
	QString &perfectSaveUrl() { return w->perfectSaveUrl; }
	QString &patchUrl() { return w->patchUrl; }
	QString &iniDir() { return w->iniDir; }
	uint32_t &gamePid() { return w->gamePid; }
	int &cloudMode() { return w->cloudMode; }
	int &localMode() { return w->localMode; }
	// A deadline of 0 has already expired, so the next tick treats the game's grace period as
	// over.
	void graceOver() { w->gameGrace = QDeadlineTimer(0); }
	bool syncRunning() { return w->syncRunning(); }
	QString status() { return w->centerWindow->getWelcomePage()->getStatusLabel()->text(); }
	void setStatus(const QString &text) { w->centerWindow->setStatusText(text); }
	bool launchEnabled() { return w->centerWindow->getWelcomePage()->getLaunchNowButton()->isEnabled(); }
	void launchGame() { w->launchGame(); }
	void launchGameProcess() { w->launchGameProcess(); }
	void launchGameOwnAccount() { w->launchGameOwnAccount(); }
	void tick() { w->onCheckGameTimer(); }
	CenterWindow *center() { return w->centerWindow; }
	void takeMessages() { w->onWindowMessage(); }
	void syncAndlaunchGame() { w->syncAndlaunchGame(); }
	void downloadAndlaunchGame() { w->downloadAndlaunchGame(); }
	// Empty when no sync process exists; syncPid below gives 0 in that case.
	QStringList syncArguments() { return w->syncProcess ? w->syncProcess->arguments() : QStringList(); }
	void takeSyncOutput(const QByteArray &chunk) { w->takeSyncOutput(chunk); }
	qint64 syncPid() { return w->syncProcess ? w->syncProcess->processId() : 0; }
	void backupLocalSave(bool afterQuit) { w->backupLocalSave(afterQuit); }
	void restoreLocalSave() { w->restoreLocalSave(); }
	// These call the finish slots with an empty error string, the same path a successful download
	// takes.
	void saveFileDownloaded(const QString &file) { w->saveFileDownloadFinished(file, QString()); }
	void patchFileDownloaded(const QString &file) { w->patchFileDownloadFinished(file, QString()); }
	bool cloudSaveEnabled() { return w->centerWindow->getWelcomePage()->getCloudSaveButton()->isEnabled(); }
};

// Runs the GUI thread's events until `pred` holds (at most `seconds`).
inline bool settle(const std::function<bool()> &pred, int seconds = 30)
{
	// Each try runs up to 50 ms of events, then deferred deletes, before checking pred. Without
	// the deletes, windows closed through deleteLater would never disappear.
	return eventually(
		[&] {
			QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
			QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
			return pred();
		},
		seconds);
}

// The window has quit: it was closed and deleted.
inline bool quitted(const QPointer<BrivakLauncherBasic> &w, int seconds = 30)
{
	// The QPointer becomes null once the window object is destroyed.
	return settle([&] { return w.isNull(); }, seconds);
}

// The launcher's private folders (home, cache) in `home`; before the
// QApplication is made.
inline void launcher_test_home(const QString &home)
{
	// HOME and XDG_CACHE_HOME point the launcher's settings and cache into `home`, away from the
	// user's own.
	setenv("HOME", home.toLocal8Bit().constData(), 1);
	setenv("XDG_CACHE_HOME", (home + "/.cache").toLocal8Bit().constData(), 1);
	setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
	// Qt reads this attribute only if it is set before the application object is constructed.
	QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}
