/* The launcher's form of the main window. */
#include "center_window.h"
#include "kit/fnavgation_bar.h"
#include "kit/ftitle_bar.h"
#include "main_window.h"
#include "style_sheet.h"

void MainWindow::initUI()
{
	centerWindow = new CenterWindow();
	setCentralWidget(centerWindow);
	// The bar stays hidden, yet clicking tile 0 still emits indexChanged(0) for the first page.
	centerWindow->getNavgationBar()->hide();
	centerWindow->getNavgationBar()->clickButton(0);
	setWindowTitle(tr("Brivak Launcher"));
	getTitleBar()->setTitleLabel(tr("Brivak Launcher"), "BrivakTitleLabel");
	// With all three window buttons hidden, Escape still closes the window and F11 still toggles
	// maximised.
	getTitleBar()->setMinButtonVisible(false);
	getTitleBar()->setMaxButtonVisible(false);
	getTitleBar()->setCloseButtonVisible(false);
	// Replaces the application's whole style sheet.
	ApplyStyleSheetFile(":/qss/skin/qss/default.qss");
}
