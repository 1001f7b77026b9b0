/* Starting the game and watching it. */
#include "brivak_launcher_basic.h"

#include "cmdline.h"
#include "proc.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

void BrivakLauncherBasic::launchGame()
{
	if (!patchUrl.isEmpty())
		patchAndlaunchGame();
	else
		launchGameProcess();
}

void BrivakLauncherBasic::launchGameProcess()
{
	if (gamePid != 0)
		return;
	std::vector<std::string> argv;
	QString folder;
	if (!launcherCmd.isEmpty()) {
		std::string first;
		if (plat::cmdline_first_arg(launcherCmd.toStdString(), &first) &&
		    QFile::exists(QString::fromStdString(first))) {
			launcherProgram = QString::fromStdString(first);
			folder = QFileInfo(launcherProgram).dir().path();
			/* Started as its arguments, never through a shell. */
			argv = plat::cmdline_split(launcherCmd.toStdString());
		} else {
			launcherCmd.clear();
		}
	}
	if (launcherCmd.isEmpty()) {
		argv = {exePath.toStdString()};
		folder = QFileInfo(exePath).dir().path();
	}
	if (!argv.empty() && !argv[0].empty())
		gamePid = plat::proc_spawn(argv, folder.toStdString(), std::string());
	if (!gamePid)
		qWarning("launchGameProcess: the game did not start");

	gameCheckTimer = new QTimer();
	gameCheckTimer->setTimerType(Qt::VeryCoarseTimer);
	connect(gameCheckTimer, SIGNAL(timeout()), this, SLOT(onCheckGameTimer()));
	gameCheckTimer->start(5000);
}

void BrivakLauncherBasic::launchGameOwnAccount()
{
	qInfo("launchGameOwnAccount: the own-account login is not built yet; launching as is");
	launchGame();
}

void BrivakLauncherBasic::onCheckGameTimer()
{
	gameCheckTimer->stop();
	qDebug("onCheckGameTimer: the game watch is not built yet");
}
