/* FCenterWindow: a page stack with its navigation bar. */
#pragma once

#include <QFrame>

class FNavgationBar;
class QBoxLayout;
class QStackedWidget;

class FCenterWindow : public QFrame {
	Q_OBJECT
public:
	/* Where the navigation bar sits: a value ending in 0 top, 1 bottom,
	 * 2 left, 3 right. */
	enum Placement { Top = 0, Bottom = 1, Left = 2, Right = 3 };

	explicit FCenterWindow(QWidget *parent = nullptr);

	/* Appends a page, names its widget and gives it a navigation tile. */
	void addWidget(const QString &title, const QString &objectName, QWidget *widget);
	void setNavigationBarAlignment(int placement);
	FNavgationBar *getNavgationBar() const { return navigationBar; }
	QStackedWidget *getStackWidget() const { return stack; }
	int currentIndex() const { return current; }

public slots:
	/* Shows page `index` at once. */
	void setScreen(int index);
	/* Shows page `index`, the new page sliding in over the old one. */
	void switchscreen(int index);
	void cloudAntimation(int index);

private:
	FNavgationBar *navigationBar;
	QStackedWidget *stack;
	QBoxLayout *mainLayout;
	int current = 0;
};
