/* The game lists that the helper programs print: lines ended by CR LF,
 * records between a begin and an end marker, each record a game object
 * with the QString properties name, executable, icon and launcher. */
#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QObject;

/* What a Steam game's launch command gets: " -login <user> <password>"
 * when both are given, each one quoted as a single argument. */
struct SteamLogin {
	QString user;
	QString password;
};

/* Lines end at every CR LF pair only; empty lines are kept. */
QStringList SplitHelperLines(const QString &output);

/* The path of the existing file with links, "." and ".." resolved; empty
 * when there is no such file. */
QString CanonicalPath(const QString &path);

/* Walks the lines; every complete record becomes a game object without
 * parent, handed to `found` at once (which owns it). A Store record has
 * 4 lines (name, executable, icon, app id), a Steam record 3 (name,
 * executable, launch command); the end marker decides the kind. `depDir`
 * is the helper folder, ending in '/', that holds the Store app launcher.
 * Returns the number of games made. */
int ParseGameRecords(const QStringList &lines, const QString &depDir, const SteamLogin &login,
		     const std::function<void(QObject *)> &found);
