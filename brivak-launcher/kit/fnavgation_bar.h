/* FNavgationBar: one checkable tile per page of an FCenterWindow. */
#pragma once

#include <QButtonGroup>
#include <QFrame>
#include <QList>
#include <QPushButton>

class QBoxLayout;

class FNavgationBar : public QFrame {
	Q_OBJECT
public:
	explicit FNavgationBar(QWidget *parent = nullptr);

	/* Appends a tile; its index is the page's. */
	void addNavgationTile(const QString &title, const QString &objectName);
	/* Lays the tiles out in a row or a column. */
	void setVertical(bool vertical);
	QList<QAbstractButton *> buttons() const { return group->buttons(); }
	/* Clicks tile `index` as the user would; out of range does nothing. */
	void clickButton(int index);
	int currentIndex() const { return group->checkedId(); }

signals:
	void indexChanged(int index);

private:
	QButtonGroup *group;
	QBoxLayout *row;
};
