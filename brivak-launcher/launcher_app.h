/* BrivakLauncherApp: the launcher's application: translator, main window
 * and its init with the program's arguments. */
#pragma once

#include <QApplication>
#include <QPointer>
#include <QStringList>
#include <string>

class BrivakLauncherBasic;

class BrivakLauncherApp : public QApplication {
	Q_OBJECT
public:
	BrivakLauncherApp(const QString &name, int &argc, char **argv);
	~BrivakLauncherApp() override;

	/* Shows the main window and hands it the program's arguments. */
	void AppInit(const QStringList &programArguments);
	BrivakLauncherBasic *getMainWindow() const;

	/* "1.0.0 (64bit, windows)". */
	static std::string GetVersionString();

private:
	QPointer<BrivakLauncherBasic> mainWindow;
};

/* Installs the Chinese translation "../../data/brivak-launcher/cn.qm"
 * (from the working folder) when the system language is Chinese. */
void InstallTranslator();
int RunProgram(int argc, char **argv);
