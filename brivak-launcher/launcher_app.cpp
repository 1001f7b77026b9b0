#include "launcher_app.h"

#include "brivak_launcher_basic.h"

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

void BrivakLauncherApp::AppInit()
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
	mainWindow->init(arguments());
}

int RunProgram(int argc, char **argv)
{
	QCoreApplication::addLibraryPath(".");
	/* The embedded browser shares its GL contexts with the widgets. */
	QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
	BrivakLauncherApp *app = nullptr;
	int result;
	try {
		app = new BrivakLauncherApp("BrivakLauncherApp", argc, argv);
		app->AppInit();
		result = app->exec();
	} catch (const char *) {
		result = -1;
	}
	delete app;
	return result;
}

BrivakLauncherBasic *BrivakLauncherApp::getMainWindow() const
{
	return mainWindow;
}
