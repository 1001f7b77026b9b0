/* Window messages from the module, the cursor swap and quitting. */
#include "brivak_launcher_basic.h"

#include "win.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>

namespace {

const uint32_t kWmUser = 0x400;
const uint32_t LAUNCHER_MSG_QUIT = kWmUser + 0x123;
const uint32_t LAUNCHER_MSG_RESTORE_SAVE = kWmUser + 0x124;
const uint32_t LAUNCHER_MSG_BACKUP_SAVE = kWmUser + 0x125;

} // namespace

/* The module's messages arrive on this process's message channel, which
 * takes only senders of this user. */
void BrivakLauncherBasic::listenForWindowMessages()
{
	messageFd = plat::win_msg_listen();
	if (messageFd < 0) {
		qWarning("listenForWindowMessages: no message channel");
		return;
	}
	messageNotifier = new QSocketNotifier(messageFd, QSocketNotifier::Read, this);
	connect(messageNotifier, SIGNAL(activated(QSocketDescriptor)), this, SLOT(onWindowMessage()));
}

void BrivakLauncherBasic::onWindowMessage()
{
	plat::win_message m;
	while (messageFd >= 0 && plat::win_msg_receive(messageFd, &m, 0))
		handleWindowMessage(m.msg);
}

/* A quit message that waits on the channel when the count-down ends (or a
 * choice is made) is taken before the game would start: it wins. */
bool BrivakLauncherBasic::launchCancelled()
{
	if (!quitting)
		onWindowMessage();
	return quitting;
}

void BrivakLauncherBasic::handleWindowMessage(uint32_t msg)
{
	if (msg == LAUNCHER_MSG_QUIT) {
		/* quitApplication marks the launcher as quitting before anything
		 * else: a count-down tick handled after this starts no game. */
		if (gamePid == 0)
			quitApplication();
	} else if (msg == LAUNCHER_MSG_RESTORE_SAVE) {
		restoreLocalSave();
	} else if (msg == LAUNCHER_MSG_BACKUP_SAVE) {
		backupLocalSave(false);
	}
}

void BrivakLauncherBasic::onSwapCursorTimer()
{
	swapCursor(true);
	swapCursorTimer->stop();
}

void BrivakLauncherBasic::swapCursor(bool large)
{
	QString folder = dataDir();
	auto *process = new QProcess(this);
	process->setProgram(folder + "swap_cursor.exe");
	process->setWorkingDirectory(folder);
	process->setArguments({large ? "Windows Aero XL)" : "Windows Aero"});
	process->start(QIODevice::ReadWrite);
	if (process->waitForStarted(1000))
		process->waitForFinished(1000);
	else
		process->deleteLater();
}

/* A quit while the sync client works waits for its end: a load is rolled
 * back, an upload finishes, then the launcher quits. */
void BrivakLauncherBasic::quitApplication()
{
	quitting = true;
	if (syncRunning()) {
		quitPending = true;
		return;
	}
	swapCursor(false);
	if (messageFd >= 0) {
		delete messageNotifier;
		messageNotifier = nullptr;
		plat::win_msg_close(messageFd);
		messageFd = -1;
	}
	quit();
}

void BrivakLauncherBasic::closeEvent(QCloseEvent *event)
{
	if (syncRunning()) {
		quitPending = true;
		event->ignore();
		return;
	}
	BrivakMainWindow::closeEvent(event);
	quitApplication();
}
