/*
 * FCenterWindow pairs a navigation bar with a stack of pages. addWidget adds each page to both, so
 * a tile's position and its page index agree. A tile's indexChanged slides a picture of the old
 * page away over the new one, while setScreen switches pages without motion. current records the
 * index shown, and the animation uses it to choose the slide direction.
 */
#include "fcenter_window.h"

#include "fnavgation_bar.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QStackedWidget>

FCenterWindow::FCenterWindow(QWidget *parent) : QFrame(parent)
{
	setObjectName("FCenterWindow");
	navigationBar = new FNavgationBar(this);
	stack = new QStackedWidget(this);
	mainLayout = new QBoxLayout(QBoxLayout::TopToBottom, this);
	mainLayout->setContentsMargins(0, 0, 0, 0);
	mainLayout->setSpacing(0);
	setNavigationBarAlignment(Top);
	connect(navigationBar, &FNavgationBar::indexChanged, this, &FCenterWindow::switchscreen);
}

void FCenterWindow::addWidget(const QString &title, const QString &objectName, QWidget *widget)
{
	widget->setObjectName(objectName);
	stack->addWidget(widget);
	navigationBar->addNavgationTile(title, objectName);
}

void FCenterWindow::setNavigationBarAlignment(int placement)
{
	static const char *const names[] = {"FNavgationBar_top", "FNavgationBar_bottom",
					    "FNavgationBar_left", "FNavgationBar_right"};
	// Only the last decimal digit is used to pick from names and directions. A value outside
	// Top..Right falls back to Top.
	int where = placement % 10;
	if (where < Top || where > Right)
		where = Top;
	// Both widgets are removed and re-added so that the bar is always first; the direction then
	// puts it on the chosen side.
	mainLayout->removeWidget(navigationBar);
	mainLayout->removeWidget(stack);
	static const QBoxLayout::Direction directions[] = {
		QBoxLayout::TopToBottom, QBoxLayout::BottomToTop, QBoxLayout::LeftToRight,
		QBoxLayout::RightToLeft};
	mainLayout->setDirection(directions[where]);
	navigationBar->setVertical(where == Left || where == Right);
	navigationBar->setObjectName(names[where]);
	mainLayout->addWidget(navigationBar);
	mainLayout->addWidget(stack, 1);
}

void FCenterWindow::setScreen(int index)
{
	if (index < 0 || index >= stack->count())
		return;
	// current is kept here so that cloudAntimation can compare against it.
	current = index;
	stack->setCurrentIndex(index);
}

void FCenterWindow::switchscreen(int index)
{
	cloudAntimation(index);
}

void FCenterWindow::cloudAntimation(int index)
{
	if (index < 0 || index >= stack->count() || index == current)
		return;
	QWidget *from = stack->currentWidget();
	// Moving to a higher index slides the picture to the left; moving to a lower one slides it to
	// the right.
	int direction = index > current ? -1 : 1;
	/* A picture of the old page slides out over the new one. */
	QLabel *cover = new QLabel(stack);
	// The grab must come before setScreen so that it shows the old page.
	cover->setPixmap(from ? from->grab() : QPixmap());
	cover->setGeometry(0, 0, stack->width(), stack->height());
	setScreen(index);
	cover->show();
	cover->raise();
	// The animation is a child of the cover, so it goes when the cover is deleted after the slide.
	auto *slide = new QPropertyAnimation(cover, "pos", cover);
	slide->setDuration(300);
	slide->setStartValue(QPoint(0, 0));
	slide->setEndValue(QPoint(direction * stack->width(), 0));
	connect(slide, &QPropertyAnimation::finished, cover, &QObject::deleteLater);
	slide->start();
}
