/* BrivakImporterBasic: the importer's main window and controller. It runs a
 * helper program that lists the installed games of the chosen platform,
 * shows them for selection and writes the ticked ones to the import INI
 * named by the first argument. */
#pragma once

#include "brivak_main_window.h"

#include <QProcess>

class BrivakImporterBasic : public BrivakMainWindow {
	Q_OBJECT
	friend struct BrivakImporterBasicProbe;

public:
	explicit BrivakImporterBasic(QWidget *parent = nullptr);
	~BrivakImporterBasic() override;

	/* Argument 1 is where the import INI goes. */
	bool init(const QStringList &arguments) override;

	/* The helper folder: ../../data/brivak-importer/dep/ beside the
	 * program's own folder. */
	static QString defaultHelperDir();

public slots:
	void readFromStdOut();
	void readFromStdErr();
	void processError(QProcess::ProcessError error);
	void processFinish();
	void importWindowStore();
	void importSteam();
	void startImport();

private:
	/* False, after telling the operator, when no import INI was named. */
	bool haveOutputPath();
	void startHelper(const QString &program, const QStringList &arguments);
	/* Tells the operator why no games can be listed and offers the
	 * platform choice again. */
	void backToPlatformChoice(const QString &message);

	QProcess *helperProcess = nullptr;
	/* The helper's output as it came: decoded once it is whole, so a
	 * character split between two reads stays whole. */
	QByteArray processOutput;
	QString outputIniPath;
	QString steamUserName;
	QString steamPassword;
	QString helperDir;
};
