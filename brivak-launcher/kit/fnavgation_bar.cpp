/*
 * Keeps the tiles in an exclusive button group whose ids follow insertion order, laid out in one
 * box. A tile click re-emits its id as indexChanged.
 */
#include "fnavgation_bar.h"

#include <QBoxLayout>

FNavgationBar::FNavgationBar(QWidget *parent) : QFrame(parent)
{
	setObjectName("FNavgationBar");
	group = new QButtonGroup(this);
	group->setExclusive(true);
	row = new QBoxLayout(QBoxLayout::LeftToRight, this);
	row->setContentsMargins(0, 0, 0, 0);
	row->setSpacing(0);
	connect(group, &QButtonGroup::idClicked, this,
		&FNavgationBar::indexChanged);
}

void FNavgationBar::addNavgationTile(const QString &title, const QString &objectName)
{
	auto *button = new QPushButton(title, this);
	button->setObjectName(objectName);
	button->setCheckable(true);
	// The id is the button count before adding, so the first tile gets 0 and the third gets 2.
	group->addButton(button, group->buttons().size());
	row->addWidget(button);
}

void FNavgationBar::setVertical(bool vertical)
{
	row->setDirection(vertical ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
}

void FNavgationBar::clickButton(int index)
{
	// click() on a checkable tile checks it, and the group's idClicked then emits indexChanged.
	if (QAbstractButton *button = group->button(index))
		button->click();
}
