/* BrivakImporterApp: the importer's application: translator, main window
 * and its init with the program's arguments. */
#pragma once

#include <QApplication>
#include <QPointer>

class BrivakImporterBasic;

class BrivakImporterApp : public QApplication {
	Q_OBJECT
public:
	BrivakImporterApp(const QString &name, int &argc, char **argv);
	~BrivakImporterApp() override;

	void AppInit();
	BrivakImporterBasic *getMainWindow() const;

private:
	QPointer<BrivakImporterBasic> mainWindow;
};

/* Installs the Chinese translation "../../data/brivak-importer/cn.qm"
 * (from the working folder) when the system language is Chinese. */
void InstallTranslator();
int RunProgram(int argc, char **argv);
