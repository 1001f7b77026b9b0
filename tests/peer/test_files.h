// Small files written and read whole by tests.
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

// Writes `data` to `path`, making its folders.
inline void write(const QString &path, const QByteArray &data)
{
	QDir().mkpath(QFileInfo(path).dir().path());
	QFile f(path);
	ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
	f.write(data);
}

// The file's bytes, or "<none>" when it cannot be read.
inline QByteArray read(const QString &path)
{
	QFile f(path);
	return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
}
