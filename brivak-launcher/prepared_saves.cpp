/* Prepared saves and patches. */
#include "brivak_launcher_basic.h"

void BrivakLauncherBasic::downloadAndlaunchGame()
{
	qInfo("downloadAndlaunchGame: prepared saves are not built yet");
}

void BrivakLauncherBasic::patchAndlaunchGame()
{
	qInfo("patchAndlaunchGame: patches are not built yet; launching without");
	launchGameProcess();
}

void BrivakLauncherBasic::saveFileDownloadFinished(QString, QString)
{
	qDebug("saveFileDownloadFinished: prepared saves are not built yet");
}

void BrivakLauncherBasic::patchFileDownloadFinished(QString, QString)
{
	qDebug("patchFileDownloadFinished: patches are not built yet");
}
