/*
 * Runs the importer as a Qt application. RunProgram builds the application, and AppInit installs
 * the Chinese translation when the system language calls for it, shows the main window and passes
 * it the program's arguments. exec then runs the event loop until the window is destroyed, which
 * quits the application. A C string thrown during setup or the loop gives the result -1.
 */
#include "brivak_importer_app.h"

#include "brivak_importer_basic.h"

#include <QLocale>
#include <QTranslator>

BrivakImporterApp::BrivakImporterApp(const QString &, int &argc, char **argv)
	: QApplication(argc, argv)
{
}

BrivakImporterApp::~BrivakImporterApp() = default;

void InstallTranslator()
{
	if (QLocale::system().language() != QLocale::Chinese)
		return;
	/* Lives until the process ends. */
	auto *translator = new QTranslator();
	if (translator->load("../../data/brivak-importer/cn.qm"))
		QCoreApplication::installTranslator(translator);
}

void BrivakImporterApp::AppInit()
{
	InstallTranslator();
	mainWindow = new BrivakImporterBasic();
	mainWindow->setAttribute(Qt::WA_DeleteOnClose);
	mainWindow->show();
	// Clears only the minimized bit, so a window that would open minimized comes up normal and the
	// other state flags stay as they are.
	mainWindow->setWindowState(mainWindow->windowState() & ~Qt::WindowMinimized);
	mainWindow->raise();
	mainWindow->activateWindow();
	/* Closing the window in any state ends the importer. */
	connect(mainWindow, SIGNAL(destroyed()), this, SLOT(quit()));
	mainWindow->init(arguments());
}

int RunProgram(int argc, char **argv)
{
	QCoreApplication::addLibraryPath(".");
	/* The kit's page base can host a browser, which shares its GL contexts. */
	QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
	BrivakImporterApp *app = nullptr;
	int result;
	try {
		app = new BrivakImporterApp("BrivakImporterApp", argc, argv);
		app->AppInit();
		result = app->exec();
	} catch (const char *) {
		result = -1;
	}
	delete app;
	return result;
}

BrivakImporterBasic *BrivakImporterApp::getMainWindow() const
{
	return mainWindow;
}
