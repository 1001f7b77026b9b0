/* MainWindow: the programs' frameless main window on the kit's
 * FMainWindow, with the page stack as its central widget. Each program
 * supplies its own MainWindow::initUI and CenterWindow. */
#pragma once

#include "kit/fmain_window.h"

class CenterWindow;

class MainWindow : public FMainWindow {
	Q_OBJECT
public:
	explicit MainWindow(QWidget *parent = nullptr);
	~MainWindow() override;

	CenterWindow *getCenterWindow() const { return centerWindow; }

public slots:
	/* Closes the window; when it closed, deletes it later and ends the
	 * event loop. */
	void quit();

protected:
	/* A minimised window shows no floating restore widget. */
	FlyWidget *createFlyWidget() override;

	CenterWindow *centerWindow = nullptr;

private:
	void initUI();
};
