/* Window messages from the module, the cursor swap and quitting. */
#include "brivak_launcher_basic.h"

#include <QCloseEvent>
#include <QTimer>

void BrivakLauncherBasic::listenForWindowMessages()
{
	qDebug("listenForWindowMessages: window messages are not built yet");
}

void BrivakLauncherBasic::onSwapCursorTimer()
{
	swapCursorTimer->stop();
	qDebug("onSwapCursorTimer: the cursor swap is not built yet");
}

void BrivakLauncherBasic::quitApplication()
{
	quit();
}

void BrivakLauncherBasic::closeEvent(QCloseEvent *event)
{
	BrivakMainWindow::closeEvent(event);
}
