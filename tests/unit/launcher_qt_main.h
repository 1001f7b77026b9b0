// A QApplication for tests of the launcher's widgets, made before the first
// test runs. The embedded browser runs without its sandbox here (tests run
// as root under Xvfb).
#pragma once

#include <QApplication>
#include <gtest/gtest.h>
#include <ostream>
#include <stdlib.h>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &s, std::ostream *os)
{
	*os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

#define LAUNCHER_QT_TEST_MAIN                                              \
	int main(int argc, char **argv)                                    \
	{                                                                  \
		setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);             \
		QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts); \
		QApplication app(argc, argv);                              \
		::testing::InitGoogleTest(&argc, argv);                    \
		return RUN_ALL_TESTS();                                    \
	}
