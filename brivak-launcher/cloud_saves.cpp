/* Cloud saves through the sync client, and local save archives. */
#include "brivak_launcher_basic.h"

void BrivakLauncherBasic::syncAndlaunchGame()
{
	qInfo("syncAndlaunchGame: cloud saves are not built yet");
}

void BrivakLauncherBasic::readFromStdOut()
{
	qDebug("readFromStdOut: cloud saves are not built yet");
}

void BrivakLauncherBasic::readFromStdErr()
{
	qDebug("readFromStdErr: cloud saves are not built yet");
}

void BrivakLauncherBasic::processError(QProcess::ProcessError)
{
	qDebug("processError: cloud saves are not built yet");
}

void BrivakLauncherBasic::processFinish()
{
	qDebug("processFinish: cloud saves are not built yet");
}
