/* FlyWidget: a small floating button that brings a minimised window back. */
#pragma once

#include <QToolButton>

class FlyWidget : public QToolButton {
	Q_OBJECT
public:
	explicit FlyWidget(QWidget *window);

private:
	QWidget *window;
};
