/* The importer's form of the main window. */
#include "importer_center_window.h"
#include "kit/fnavgation_bar.h"
#include "kit/ftitle_bar.h"
#include "main_window.h"
#include "style_sheet.h"

// Builds the central page stack, hides its navigation bar so pages change only through code, sets
// the title on the window and title bar, and applies the default style sheet from resources.
void MainWindow::initUI()
{
	centerWindow = new CenterWindow();
	setCentralWidget(centerWindow);
	centerWindow->getNavgationBar()->hide();
	centerWindow->getNavgationBar()->clickButton(0);
	setWindowTitle(tr("Brivak Importer"));
	getTitleBar()->setTitleLabel(tr("Brivak Importer"), "BrivakTitleLabel");
	getTitleBar()->setMinButtonVisible(true);
	getTitleBar()->setMaxButtonVisible(true);
	getTitleBar()->setCloseButtonVisible(true);
	ApplyStyleSheetFile(":/qss/skin/qss/default.qss");
}
