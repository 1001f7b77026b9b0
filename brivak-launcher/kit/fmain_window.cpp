/*
 * Makes a frameless window capped to the primary screen's available size, wires the title bar's
 * buttons and the Escape and F11 keys, and drags the window by hand: a left press records the
 * cursor's offset from the frame, moves keep that offset, and a release ends the drag. Minimising
 * shows a floating restore widget. That widget is made lazily, once, through the overridable
 * factory, and is hidden again when the window closes.
 */
#include "fmain_window.h"

#include "fly_widget.h"
#include "ftitle_bar.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QShortcut>
#include <QStatusBar>

FMainWindow::FMainWindow(QWidget *parent) : QMainWindow(parent)
{
	setObjectName("FMainWindow");
	setWindowFlags(Qt::FramelessWindowHint | Qt::Window);
	if (QScreen *screen = QGuiApplication::primaryScreen())
		setMaximumSize(screen->availableGeometry().size());
	titleBar = new FTitleBar(this);
	setMenuWidget(titleBar);
	statusBar()->setFixedHeight(35);
	connect(titleBar, &FTitleBar::minimuned, this, &QWidget::showMinimized);
	connect(titleBar, &FTitleBar::maximumed, this, &FMainWindow::swithMaxNormal);
	connect(titleBar, &FTitleBar::closed, this, &QWidget::close);
	/* Escape and F11 act wherever the focus is in the window, also inside
	 * an embedded browser that would keep the keys to itself. */
	connect(new QShortcut(Qt::Key_Escape, this), &QShortcut::activated, this, &QWidget::close);
	connect(new QShortcut(Qt::Key_F11, this), &QShortcut::activated, this,
		&FMainWindow::swithMaxNormal);
}

FMainWindow::~FMainWindow()
{
	// The fly widget is created without a parent, so the window deletes it itself; deleting null
	// does nothing.
	delete flyWidget;
}

FlyWidget *FMainWindow::createFlyWidget()
{
	return new FlyWidget(this);
}

void FMainWindow::showFlyWidget()
{
	// flyChecked makes the factory run at most once, so a subclass that returns null is not asked
	// again on each minimise.
	if (!flyChecked) {
		flyChecked = true;
		flyWidget = createFlyWidget();
	}
	if (flyWidget)
		flyWidget->show();
}

void FMainWindow::swithMaxNormal()
{
	if (isMaximized())
		showNormal();
	else
		showMaximized();
}

void FMainWindow::mousePressEvent(QMouseEvent *event)
{
	if (event->button() == Qt::LeftButton) {
		dragging = true;
		// Offset of the cursor from the frame's top-left: a press at (500,300) with the frame at
		// (400,200) gives (100,100), and a move to (600,350) then puts the frame at (500,250).
		dragPosition = event->globalPos() - frameGeometry().topLeft();
	}
	QMainWindow::mousePressEvent(event);
}

void FMainWindow::mouseReleaseEvent(QMouseEvent *event)
{
	dragging = false;
	QMainWindow::mouseReleaseEvent(event);
}

void FMainWindow::mouseDoubleClickEvent(QMouseEvent *event)
{
	// event->pos() is in window coordinates, and the title bar sits at the window's top as its
	// menu widget, so its geometry can be tested against that point.
	if (event->button() == Qt::LeftButton && titleBar->geometry().contains(event->pos()))
		swithMaxNormal();
	QMainWindow::mouseDoubleClickEvent(event);
}

void FMainWindow::mouseMoveEvent(QMouseEvent *event)
{
	// A maximised window never moves, and the held-button check stops movement if no release has
	// arrived.
	if (dragging && (event->buttons() & Qt::LeftButton) && !isMaximized())
		move(event->globalPos() - dragPosition);
	QMainWindow::mouseMoveEvent(event);
}

void FMainWindow::keyPressEvent(QKeyEvent *event)
{
	if (event->key() == Qt::Key_Escape)
		close();
	else if (event->key() == Qt::Key_F11)
		swithMaxNormal();
	else
		QMainWindow::keyPressEvent(event);
}

void FMainWindow::closeEvent(QCloseEvent *event)
{
	if (flyWidget)
		flyWidget->hide();
	QMainWindow::closeEvent(event);
}

void FMainWindow::hideEvent(QHideEvent *event)
{
	QMainWindow::hideEvent(event);
}

void FMainWindow::changeEvent(QEvent *event)
{
	// Only a state change that ends minimised shows the widget; restoring the window does not hide
	// it here, since the widget hides itself on its own click.
	if (event->type() == QEvent::WindowStateChange && isMinimized())
		showFlyWidget();
	QMainWindow::changeEvent(event);
}
