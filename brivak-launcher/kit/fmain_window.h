/* FMainWindow: a frameless main window with the kit's title bar on top and a
 * status bar below. It moves while the left mouse button is held, toggles
 * maximised on a double click in the title bar and on F11, and closes on
 * Escape. */
#pragma once

#include <QMainWindow>
#include <QPoint>

class FlyWidget;
class FTitleBar;
class QStatusBar;

class FMainWindow : public QMainWindow {
	Q_OBJECT
public:
	explicit FMainWindow(QWidget *parent = nullptr);
	~FMainWindow() override;

	FTitleBar *getTitleBar() const { return titleBar; }
	QStatusBar *getStatusBar() const { return statusBar(); }

public slots:
	void showFlyWidget();
	void swithMaxNormal();

protected:
	/* The floating widget that restores the minimised window; none for no
	 * such widget. */
	virtual FlyWidget *createFlyWidget();

	void mousePressEvent(QMouseEvent *event) override;
	void mouseReleaseEvent(QMouseEvent *event) override;
	void mouseDoubleClickEvent(QMouseEvent *event) override;
	void mouseMoveEvent(QMouseEvent *event) override;
	void keyPressEvent(QKeyEvent *event) override;
	void closeEvent(QCloseEvent *event) override;
	void hideEvent(QHideEvent *event) override;
	void changeEvent(QEvent *event) override;

private:
	FTitleBar *titleBar;
	FlyWidget *flyWidget = nullptr;
	bool flyChecked = false;
	QPoint dragPosition;
	bool dragging = false;
};
