/*
 * Turns the records that the helpers print into game objects. ParseGameRecords collects the lines
 * between begin and end markers, and at an end marker with the right line count it builds a Store
 * or a Steam game. Paths are canonicalized, so a file that does not exist becomes an empty string.
 * Launch commands are assembled with their arguments quoted by plat::cmdline_quote.
 */
#include "helper_output.h"

#include "cmdline.h"

#include <QFileInfo>
#include <QObject>
#include <QVariant>

namespace {

const char storeAppLauncher[] = "microsoft.windows.softwarelogo.appxlauncher.exe";

QString quoteArgument(const QString &arg)
{
	return QString::fromStdString(plat::cmdline_quote(arg.toStdString()));
}

QObject *makeGame(const QString &name, const QString &executable, const QString &icon,
		  const QString &launcher)
{
	QObject *game = new QObject();
	game->setProperty("name", name);
	game->setProperty("executable", executable);
	game->setProperty("icon", icon);
	game->setProperty("launcher", launcher);
	return game;
}

QObject *makeStoreGame(const QStringList &record, const QString &depDir)
{
	// The launcher's canonical path goes in double quotes, followed by the app id quoted as one
	// argument; if the launcher file is missing, its path is empty and the command starts with two
	// quote marks.
	QString launcher = "\"" + CanonicalPath(depDir + storeAppLauncher) + "\" " +
			   quoteArgument(record[3]);
	return makeGame(record[0], CanonicalPath(record[1]), CanonicalPath(record[2]), launcher);
}

QObject *makeSteamGame(const QStringList &record, const SteamLogin &login)
{
	QString launcher = record[2];
	if (!login.user.isEmpty() && !login.password.isEmpty())
		launcher += " -login " + quoteArgument(login.user) + " " +
			    quoteArgument(login.password);
	return makeGame(record[0], CanonicalPath(record[1]), QString(), launcher);
}

} // namespace

QStringList SplitHelperLines(const QString &output)
{
	return output.split("\r\n");
}

QString CanonicalPath(const QString &path)
{
	if (path.isEmpty())
		return QString();
	return QFileInfo(path).canonicalFilePath();
}

int ParseGameRecords(const QStringList &lines, const QString &depDir, const SteamLogin &login,
		     const std::function<void(QObject *)> &found)
{
	QStringList record;
	int count = 0;
	for (const QString &line : lines) {
		// A begin marker only restarts the record, and the end marker alone picks the kind, so a
		// Steam begin closed by "found app end" after 4 lines still makes a Store game.
		if (line == "found app begin" || line == "found steam app begin") {
			record.clear();
		} else if (line == "found app end") {
			if (record.size() == 4) {
				found(makeStoreGame(record, depDir));
				count++;
			}
			record.clear();
		} else if (line == "found steam app end") {
			if (record.size() == 3) {
				found(makeSteamGame(record, login));
				count++;
			}
			record.clear();
		} else {
			record.append(line);
		}
	}
	return count;
}
