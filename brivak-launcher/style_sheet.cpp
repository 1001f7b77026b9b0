/*
 * Reads a file up to its first zero byte as Latin-1 and sets the result on the whole application.
 */
#include "style_sheet.h"

#include <QApplication>
#include <QFile>

QString ReadFileToString(const QString &path)
{
	QFile file(path);
	if (!file.open(QIODevice::ReadOnly))
		return QString();
	QByteArray bytes = file.readAll();
	int zero = bytes.indexOf('\0');
	if (zero >= 0)
		bytes.truncate(zero);
	return QString::fromLatin1(bytes);
}

void ApplyStyleSheetFile(const QString &path)
{
	// A file that cannot be opened gives empty text and so clears the application's style sheet.
	qApp->setStyleSheet(ReadFileToString(path));
}
