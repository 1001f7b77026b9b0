/* The application's style sheet, read from a file or resource. */
#pragma once

#include <QString>

/* The file's bytes up to the first zero byte as Latin-1; empty when the
 * file cannot be opened. */
QString ReadFileToString(const QString &path);
void ApplyStyleSheetFile(const QString &path);
