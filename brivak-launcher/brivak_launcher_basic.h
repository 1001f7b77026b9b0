/* BrivakLauncherBasic: the launcher's main window and the controller of one
 * launch: reads the game's launch file, prepares the pages, checks the
 * cloud store account with the service and starts the chosen launch. */
#pragma once

#include "brivak_main_window.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <stdint.h>

class QSocketNotifier;
class QTimer;

/* Copies the files of `source` whose names match `pattern` (every file when
 * the pattern is empty or invalid) into `destination`, with all sub-folders.
 * False when a file could not be written. */
bool CopyMatchingFiles(const QString &source, const QString &destination, const QString &pattern);
/* Removes the matching files of `folder` and its sub-folders, or the whole
 * folder when the pattern is empty or invalid. Refuses (false) folders that
 * hold more than saves: see IsProtectedFolder. */
bool RemoveMatchingFiles(const QString &folder, const QString &pattern);
/* The files written from the zip archive into `folder`; empty when it
 * cannot be read or one of its entries names a place outside the folder. */
QStringList ExtractArchive(const QString &archive, const QString &folder);
/* `/`, the home folder, the standard user folders, the program's and the
 * working folder, and every folder above one of them. */
bool IsProtectedFolder(const QString &folder);
/* The launcher's own folder for save copies and downloads' temporary trees,
 * created owner-only; empty when it cannot be made private. */
QString PrivateTempDir();

class BrivakLauncherBasic : public BrivakMainWindow {
	Q_OBJECT
	friend struct BrivakLauncherBasicProbe; /* tests */
public:
	explicit BrivakLauncherBasic(QWidget *parent = nullptr);
	~BrivakLauncherBasic() override;

	/* Argument 1: the launch file; argument 2: the player's token. False
	 * with fewer than 2 arguments. */
	bool init(const QStringList &arguments) override;

	/* %NAME% references replaced by environment values (%WorkingDir%: the
	 * folder of the game's program), at most a bounded number of times,
	 * then the canonical path; empty when nothing exists there. */
	QString expandPathVariables(const QString &path);

	/* The sharing-check URL with the token percent-encoded. */
	static QString sharingCheckUrl(const QString &webHost, const QString &token, unsigned long long nonce);
	/* The product of two random values of 0 to 32767. */
	static unsigned long long sharingCheckNonce();
	/* `text` can be used as one folder name: not empty, not "." or "..",
	 * no '/', '\\' or zero. */
	static bool isSafeSegment(const QString &text);
	/* The sync client's account file takes a name and a password without
	 * blanks, other white space or double quotes. */
	static bool syncCanUse(const QString &user, const QString &password);

	/* The process of the running game, from the snapshot: `launcherProgram`,
	 * then `exePath` by full path, then each of the extra image names; only
	 * processes of this user count. 0 when none runs. */
	static uint32_t FindRunningProcess(const QString &wanted, bool fullPathCheck);
	/* The Steam command with its login replaced by the own-account word. */
	static QString ownAccountCommand(const QString &command, const QString &word);

public slots:
	void quitApplication();

private slots:
	void readFromStdOut();
	void readFromStdErr();
	void processError(QProcess::ProcessError error);
	void processFinish();
	void launchGame();
	void launchGameProcess();
	void launchGameOwnAccount();
	void syncAndlaunchGame();
	void downloadAndlaunchGame();
	void patchAndlaunchGame();
	void onCheckGameTimer();
	void onSwapCursorTimer();
	void tokenLoadFinished(QString text, QString error);
	void saveFileDownloadFinished(QString text, QString error);
	void patchFileDownloadFinished(QString text, QString error);
	void buildLauncerCmd();

protected:
	void closeEvent(QCloseEvent *event) override;

private slots:
	void onWindowMessage();
	void onSyncTimeout();

private:
	void startSharingCheck();
	void listenForWindowMessages();
	void handleWindowMessage(uint32_t msg);
	/* Takes the messages already waiting on the channel, then tells
	 * whether the launcher is quitting: every start of the game asks. */
	bool launchCancelled();
	void swapCursor(bool large);
	void syncCloudSaveBeforeLaunch();
	/* False when the upload could not start (the launcher then stays). */
	bool syncCloudSaveAfterQuit();
	void runCloudSync();
	void cloudLoadFailed();
	void syncFailed();
	void takeSyncOutput(const QByteArray &chunk);
	void scanSyncOutput(const QByteArray &line);
	bool writeNetrc();
	void removeNetrc();
	bool syncRunning() const;
	void backupLocalSave(bool afterQuit);
	void restoreLocalSave();
	void runPatchScript(const QString &script);
	static QString dataDir();

	QProcess *syncProcess = nullptr;
	QString token;
	QString cloudUser;
	QString cloudPassword;
	QString cloudDir;
	QString appId;
	QString localDir;
	QString filePattern;
	QString cloudBackupDir;
	QString cloudCacheDir;
	QString perfectSaveUrl;
	QString patchUrl;
	QString launcherCmdOverride;
	QString localBackupDir;
	QString localSaveArchive;
	QString localCacheDir;
	QString exePath;
	QString launcherProgram;
	QString launcherCmd;
	QString extraExeName;
	QString iniDir;
	QTimer *gameCheckTimer = nullptr;
	QTimer *swapCursorTimer = nullptr;
	QString webdavHost;
	QString ownAccountWord;
	QString netrcHome;
	QByteArray syncOutput;
	QTimer *syncTimer = nullptr;
	QSocketNotifier *messageNotifier = nullptr;
	int messageFd = -1;
	bool gameSeen = false;
	bool mkcolSent = false;
	bool quitPending = false;
	/* Set first thing when the launcher quits, on the module's message or
	 * otherwise: from then on no game is started. */
	bool quitting = false;
	/* The game is on its way (launched, or its prepared save fetched): a
	 * late sharing-check answer offers no cloud load any more. */
	bool launchChosen = false;
	QDeadlineTimer gameGrace;
	int cloudMode = 0;
	int localMode = 0;
	uint32_t gamePid = 0;
};
