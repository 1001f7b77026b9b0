/*
 * Builds the form in the constructor, lets quit end the application, and turns off the floating
 * restore widget.
 */
#include "main_window.h"

#include <QCoreApplication>

MainWindow::MainWindow(QWidget *parent) : FMainWindow(parent)
{
	initUI();
}

MainWindow::~MainWindow() = default;

void MainWindow::quit()
{
	if (!close())
		return;
	deleteLater();
	QCoreApplication::quit();
}

FlyWidget *MainWindow::createFlyWidget()
{
	return nullptr;
}
