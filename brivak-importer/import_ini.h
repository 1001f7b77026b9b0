/* The import INI: the ticked games as the settings array "games", each
 * entry with name, icon, executable and launcher. */
#pragma once

#include <QList>
#include <QString>

class QObject;

/* Writes the games in Qt's INI form to a new file in the same folder,
 * readable by its owner only (a Steam launcher value may hold a password),
 * which then replaces `path`: afterwards the file holds nothing but the
 * array. False, with the reason in `error`, when it could not be written;
 * `path` is then left as it was. */
bool WriteImportIni(const QString &path, const QList<QObject *> &games, QString *error);
