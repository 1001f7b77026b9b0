/*
 * Writes the chosen games to the import INI. It fills a temporary file beside the target through
 * QSettings, then renames it over the target. Each failure returns false with a message.
 * QTemporaryFile removes the temporary file unless the rename succeeded.
 */
#include "import_ini.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QSettings>
#include <QTemporaryFile>

#include <errno.h>
#include <stdio.h>
#include <string.h>

bool WriteImportIni(const QString &path, const QList<QObject *> &games, QString *error)
{
	if (path.isEmpty()) {
		*error = QObject::tr("No import file was named.");
		return false;
	}
	QFileInfo target(path);
	/* QTemporaryFile creates its file readable by its owner only. */
	QTemporaryFile temp(target.absolutePath() + "/." + target.fileName() + ".XXXXXX");
	if (!temp.open()) {
		*error = temp.errorString();
		return false;
	}
	temp.close();
	{
		QSettings ini(temp.fileName(), QSettings::IniFormat);
		ini.clear();
		ini.beginWriteArray("games");
		for (int i = 0; i < games.size(); i++) {
			ini.setArrayIndex(i);
			ini.setValue("name", games[i]->property("name"));
			ini.setValue("icon", games[i]->property("icon"));
			ini.setValue("executable", games[i]->property("executable"));
			ini.setValue("launcher", games[i]->property("launcher"));
		}
		ini.endArray();
		ini.sync();
		if (ini.status() != QSettings::NoError) {
			*error = QObject::tr("The settings could not be written.");
			return false;
		}
	}
	/* rename replaces the old file in one step. */
	if (::rename(QFile::encodeName(temp.fileName()).constData(),
		     QFile::encodeName(target.absoluteFilePath()).constData()) != 0) {
		*error = QString::fromLocal8Bit(strerror(errno));
		return false;
	}
	// After the rename the temporary name no longer exists, so nothing is left to remove.
	temp.setAutoRemove(false);
	return true;
}
