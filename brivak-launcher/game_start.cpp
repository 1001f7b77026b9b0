/* Starting the game and watching it. */
#include "brivak_launcher_basic.h"

#include "center_window.h"
#include "cmdline.h"
#include "proc.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <filesystem>
#include <unistd.h>

namespace {

/* A launch program that has not shown its game after this long counts as
 * gone; until then the first ticks do not end the game's run. */
const int kGameGraceMs = 60000;

bool samePath(const std::string &a, const std::string &b)
{
	std::error_code ec;
	if (std::filesystem::equivalent(a, b, ec))
		return true;
	return std::filesystem::weakly_canonical(a, ec) == std::filesystem::weakly_canonical(b, ec) &&
	       !ec;
}

} // namespace

void BrivakLauncherBasic::launchGame()
{
	if (launchCancelled())
		return;
	launchChosen = true;
	if (!patchUrl.isEmpty())
		patchAndlaunchGame();
	else
		launchGameProcess();
}

void BrivakLauncherBasic::launchGameProcess()
{
	/* Asked last, right before the start: whatever led here (the
	 * count-down, a choice, a download's or a patch's end), a launcher told
	 * to quit starts nothing. */
	if (gamePid != 0 || launchCancelled())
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
	gameSeen = false;
	gameGrace = QDeadlineTimer(kGameGraceMs);

	delete gameCheckTimer;
	gameCheckTimer = new QTimer();
	gameCheckTimer->setTimerType(Qt::VeryCoarseTimer);
	connect(gameCheckTimer, SIGNAL(timeout()), this, SLOT(onCheckGameTimer()));
	gameCheckTimer->start(5000);
}

QString BrivakLauncherBasic::ownAccountCommand(const QString &command, const QString &word)
{
	if (!command.contains("Steam.exe", Qt::CaseInsensitive))
		return command;
	std::vector<std::string> args = plat::cmdline_split(command.toStdString());
	QString text;
	for (size_t i = 0; i < args.size(); i++) {
		QString arg = QString::fromStdString(args[i]);
		if (arg.compare("-login", Qt::CaseInsensitive) == 0) {
			i += 2;
			continue;
		}
		text += i == 0 ? "\"" + arg + "\"" : arg;
		text += " ";
	}
	return text + "-login " + word + " " + word;
}

void BrivakLauncherBasic::launchGameOwnAccount()
{
	if (launchCancelled())
		return;
	launcherCmd = ownAccountCommand(launcherCmd, ownAccountWord);
	launchGame();
}

uint32_t BrivakLauncherBasic::FindRunningProcess(const QString &wanted, bool fullPathCheck)
{
	QString path = wanted.left(259);
	QString image = QFileInfo(path).fileName();
	std::string full = path.toStdString();
	for (const plat::proc_entry &p : plat::proc_snapshot()) {
		if (p.zombie || QString::fromStdString(p.image_name).compare(image, Qt::CaseInsensitive) != 0)
			continue;
		if (p.image_path.empty())
			continue;
		if (fullPathCheck && !samePath(p.image_path, full))
			continue;
		if (p.uid != getuid())
			continue;
		return p.pid;
	}
	return 0;
}

void BrivakLauncherBasic::onCheckGameTimer()
{
	uint32_t found = 0;
	if (!launcherProgram.isEmpty())
		found = FindRunningProcess(launcherProgram, true);
	if (!found && !exePath.isEmpty())
		found = FindRunningProcess(exePath, true);
	if (!found && !extraExeName.isEmpty()) {
		for (const QString &name : extraExeName.split(';', Qt::KeepEmptyParts)) {
			if (name.isEmpty())
				continue;
			found = FindRunningProcess(name, false);
			if (found)
				break;
		}
	}
	if (found && !gameSeen)
		qInfo("onCheckGameTimer: the game runs as process %u", (unsigned)found);
	if (found)
		gameSeen = true;
	bool uploadFailed = false;

	/* A game not yet seen is still starting: its save work waits, unless it
	 * never shows up. */
	bool gone = !found && (gameSeen || gameGrace.hasExpired());
	if (found != gamePid && (found || gone)) {
		gamePid = found;
		if (!found)
			centerWindow->setStatusText(tr("Game quitted"));
	}
	if (gone) {
		if (gameCheckTimer)
			gameCheckTimer->stop();
		/* An upload that could not start keeps the launcher open with
		 * its reason, as one that failed. */
		if (cloudMode == 1 && !syncCloudSaveAfterQuit())
			uploadFailed = true;
		if (localMode == 1)
			backupLocalSave(true);
	}
	if (cloudMode == 0 && localMode == 0 && !uploadFailed)
		quitApplication();
}
