/* BrivakLauncherBasic: the launcher's main window and the controller of one
 * launch: reads the game's launch file, prepares the pages, checks the
 * cloud store account with the service and starts the chosen launch. */
#pragma once

#include "brivak_main_window.h"

#include <QProcess>
#include <QString>
#include <stdint.h>

class QTimer;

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

private:
	void startSharingCheck();
	void listenForWindowMessages();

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
	int cloudMode = 0;
	int localMode = 0;
	uint32_t gamePid = 0;
};
