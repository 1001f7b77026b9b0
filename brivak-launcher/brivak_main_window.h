/* BrivakMainWindow: the main window that each program's controller derives
 * from; start-up calls init once with the program's arguments. */
#pragma once

#include "main_window.h"

#include <QStringList>

class BrivakMainWindow : public MainWindow {
	Q_OBJECT
public:
	explicit BrivakMainWindow(QWidget *parent = nullptr) : MainWindow(parent) {}
	virtual bool init(const QStringList &arguments) = 0;
};
