/*
 * A frameless, always-on-top 60 by 60 tool button showing the window's icon; a click hides it and
 * restores and activates that window.
 */
#include "fly_widget.h"

FlyWidget::FlyWidget(QWidget *window)
	: QToolButton(nullptr), window(window)
{
	setObjectName("FlyWidget");
	setWindowFlags(Qt::FramelessWindowHint | Qt::Tool | Qt::WindowStaysOnTopHint);
	setFixedSize(60, 60);
	setIcon(window->windowIcon());
	connect(this, &QToolButton::clicked, this, [this] {
		hide();
		this->window->showNormal();
		this->window->activateWindow();
	});
}
