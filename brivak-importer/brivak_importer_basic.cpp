/*
 * Drives the importer. A platform button leads to importWindowStore or importSteam, which check
 * that an INI path was given and then start a helper from the helper folder. The helper's standard
 * output gathers in processOutput until it finishes. processFinish then turns the records into
 * games on the selection page, or goes back to the platform choice when none came. Start Import
 * writes the ticked games to the INI and calls quit, and a helper that cannot start also leads
 * back to the choice.
 */
#include "brivak_importer_basic.h"

#include "helper_output.h"
#include "import_ini.h"
#include "importer_center_window.h"
#include "importer_steam_page.h"
#include "importer_welcome_page.h"
#include "sys.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>
#include <QTimer>

namespace {

#ifdef Q_OS_WIN
const char steamLister[] = "liststeam.exe";
#else
const char steamLister[] = "liststeam";
#endif

} // namespace

BrivakImporterBasic::BrivakImporterBasic(QWidget *parent)
	: BrivakMainWindow(parent), helperDir(defaultHelperDir())
{
	centerWindow->showWelcomePage();
	connect(centerWindow, SIGNAL(importWindowStore()), this, SLOT(importWindowStore()));
	connect(centerWindow, SIGNAL(importSteam()), this, SLOT(importSteam()));
	connect(centerWindow, SIGNAL(startImport()), this, SLOT(startImport()));
}

BrivakImporterBasic::~BrivakImporterBasic()
{
	QCoreApplication::sendPostedEvents(this);
}

QString BrivakImporterBasic::defaultHelperDir()
{
	// Built from the executable's folder, not the working folder: a program in /opt/b/bin gets
	// /opt/b/bin/../../data/brivak-importer/dep/, which is used both to find the helpers and as
	// their working directory.
	return QCoreApplication::applicationDirPath() + "/../../data/brivak-importer/dep/";
}

bool BrivakImporterBasic::init(const QStringList &arguments)
{
	// Argument 0 is the program itself, so without a second argument outputIniPath stays empty and
	// both imports stop at haveOutputPath.
	if (arguments.size() >= 2)
		outputIniPath = arguments[1];
	return true;
}

void BrivakImporterBasic::readFromStdOut()
{
	processOutput += helperProcess->readAllStandardOutput();
}

void BrivakImporterBasic::readFromStdErr()
{
	qDebug() << helperProcess->readAllStandardError();
}

void BrivakImporterBasic::processError(QProcess::ProcessError error)
{
	/* A helper that never started sends no finish: say so instead of
	 * waiting. Other errors end in a finish or in nothing to report. Not
	 * from inside the start itself. */
	if (error != QProcess::FailedToStart)
		return;
	QString reason = helperProcess->errorString();
	// The reason is captured by value now, and with this window as the timer's context the call is
	// dropped if the window is destroyed first.
	QTimer::singleShot(0, this, [this, reason] {
		backToPlatformChoice(tr("The game list could not be read: %1").arg(reason));
	});
}

void BrivakImporterBasic::backToPlatformChoice(const QString &message)
{
	QMessageBox::information(this, tr("Error"), message, QMessageBox::Ok);
	centerWindow->getWelcomePage()->resetPlatformChoice();
}

bool BrivakImporterBasic::haveOutputPath()
{
	if (!outputIniPath.isEmpty())
		return true;
	backToPlatformChoice(tr("No import file was named: start the importer with the path of "
				"the INI file to write."));
	return false;
}

void BrivakImporterBasic::startHelper(const QString &program, const QStringList &arguments)
{
	// Each run makes a new QProcess that is a child of the window; helperProcess names the latest
	// one, which is the one the read slots use.
	helperProcess = new QProcess(this);
	connect(helperProcess, SIGNAL(readyReadStandardOutput()), this, SLOT(readFromStdOut()));
	connect(helperProcess, SIGNAL(readyReadStandardError()), this, SLOT(readFromStdErr()));
	connect(helperProcess, SIGNAL(errorOccurred(QProcess::ProcessError)), this,
		SLOT(processError(QProcess::ProcessError)));
	connect(helperProcess, SIGNAL(finished(int, QProcess::ExitStatus)), this,
		SLOT(processFinish()));
	processOutput.clear();
	helperProcess->setWorkingDirectory(helperDir);
	helperProcess->start(program, arguments, QIODevice::ReadWrite);
	// Waits up to 5000 ms. A start failure reaches the operator through errorOccurred and
	// processError, not through this call's result.
	helperProcess->waitForStarted(5000);
}

void BrivakImporterBasic::importWindowStore()
{
	if (!haveOutputPath())
		return;
	if (!plat::sys_is_win10()) {
		backToPlatformChoice(tr("Only Win10 App Store are supported"));
		return;
	}
	startHelper("PowerShell.exe",
		    {"-WindowStyle", "Hidden", "-ExecutionPolicy", "ByPass", "-File",
		     QFileInfo(helperDir + "listappx.ps1").absoluteFilePath()});
}

void BrivakImporterBasic::importSteam()
{
	if (!haveOutputPath())
		return;
	bool confirmed = false;
	steamUserName = QInputDialog::getText(nullptr, tr("Steam Username"),
					      tr("Input Steam Username"), QLineEdit::Normal,
					      QString(), &confirmed);
	// A cancelled name dialog gives an empty name, so makeSteamGame adds no -login; the helper
	// runs either way.
	if (confirmed)
		steamPassword = QInputDialog::getText(nullptr, tr("Steam Password"),
						      tr("Input Steam Password"),
						      QLineEdit::Password, QString());
	startHelper(helperDir + steamLister, {});
}

void BrivakImporterBasic::processFinish()
{
	QStringList lines = SplitHelperLines(QString::fromUtf8(processOutput));
	for (const QString &line : lines)
		qDebug().noquote() << line;
	// A count of zero covers both empty output and records with the wrong number of lines; each
	// game made goes straight to the selection page.
	int found = ParseGameRecords(lines, helperDir, {steamUserName, steamPassword},
				     [this](QObject *game) { centerWindow->addGame(game); });
	if (found > 0)
		centerWindow->switchToImport();
	else
		backToPlatformChoice(tr("No Game was found, please launch brivak as administrator"));
}

void BrivakImporterBasic::startImport()
{
	SteamPage *page = centerWindow->getSteamPage();
	QList<QObject *> games = centerWindow->selectedGames();
	// onStartImport has already disabled Start Import and Go Back, so each way back to the
	// selection must call resumeSelection.
	if (games.isEmpty()) {
		QMessageBox::information(this, tr("Error"), tr("Please select which game to import"),
					 QMessageBox::Ok);
		page->resumeSelection();
		return;
	}
	QString error;
	if (!WriteImportIni(outputIniPath, games, &error)) {
		QMessageBox::information(this, tr("Error"),
					 tr("The import file %1 could not be written: %2")
						 .arg(outputIniPath, error),
					 QMessageBox::Ok);
		page->resumeSelection();
		return;
	}
	quit();
}
