#include "launcher_app.h"

#include "brivak_launcher_basic.h"
#include "curl_request.h"

#include <QLocale>
#include <QTranslator>

BrivakLauncherApp::BrivakLauncherApp(const QString &, int &argc, char **argv)
	: QApplication(argc, argv)
{
}

BrivakLauncherApp::~BrivakLauncherApp() = default;

std::string BrivakLauncherApp::GetVersionString()
{
	return std::to_string(1) + "." + std::to_string(0) + "." + std::to_string(0) + " (" +
	       "64bit, " + "windows)";
}

void InstallTranslator()
{
	if (QLocale::system().language() != QLocale::Chinese)
		return;
	/* Lives until the process ends. */
	auto *translator = new QTranslator();
	if (translator->load("../../data/brivak-launcher/cn.qm"))
		QCoreApplication::installTranslator(translator);
}

void BrivakLauncherApp::AppInit(const QStringList &programArguments)
{
	InstallTranslator();
	mainWindow = new BrivakLauncherBasic();
	mainWindow->setAttribute(Qt::WA_DeleteOnClose);
	if (mainWindow) {
		mainWindow->show();
		mainWindow->setWindowState(mainWindow->windowState() & ~Qt::WindowMinimized);
		mainWindow->raise();
		mainWindow->activateWindow();
	}
	mainWindow->init(programArguments);
}

int RunProgram(int argc, char **argv)
{
	QCoreApplication::addLibraryPath(".");
	/* The embedded browser shares its GL contexts with the widgets. */
	QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
	/* The launch file and the player's token are the launcher's alone: Qt
	 * and its browser engine take options from the application's
	 * arguments, and a token that starts with '-' must switch none of
	 * theirs. Qt gets the program's name only. */
	QStringList programArguments;
	for (int i = 0; i < argc; i++)
		programArguments << QString::fromLocal8Bit(argv[i]);
	int qtArgc = argc > 0 ? 1 : 0;
	char *qtArgv[] = {argc > 0 ? argv[0] : nullptr, nullptr};
	BrivakLauncherApp *app = nullptr;
	int result;
	try {
		app = new BrivakLauncherApp("BrivakLauncherApp", qtArgc, qtArgv);
		app->AppInit(programArguments);
		result = app->exec();
	} catch (const char *) {
		result = -1;
	}
	/* No worker thread outlives the program's own end. */
	curl_workers_stop_and_wait();
	delete app;
	return result;
}

BrivakLauncherBasic *BrivakLauncherApp::getMainWindow() const
{
	return mainWindow;
}
