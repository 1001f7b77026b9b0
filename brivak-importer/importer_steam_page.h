/* SteamPage (importer): the table of games found, with an Import check box
 * per game, and the buttons that tick rows and start the import. */
#pragma once

#include "blank_page.h"

#include <QList>

class QLabel;
class QPushButton;
class QTableWidget;

class SteamPage : public BlankPage {
	Q_OBJECT
public:
	explicit SteamPage(QWidget *parent = nullptr);

	/* Appends a row for the game; the page keeps the game until Go Back. */
	void addGame(QObject *game);
	/* The games of the ticked rows, in the table's current order. */
	QList<QObject *> selectedGames() const;
	void setStatusText(const QString &text);
	/* Start Import and Go Back enabled again, the label back to the
	 * question: the import did not happen. */
	void resumeSelection();

	QTableWidget *getGameTable() const { return gameTable; }
	QLabel *getLabel() const { return label; }
	QPushButton *getStartImportButton() const { return startImportButton; }
	QPushButton *getGoBackButton() const { return goBackButton; }
	QPushButton *getSelectAllButton() const { return selectAllButton; }
	QPushButton *getSelectButton() const { return selectButton; }
	QPushButton *getUnSelectButton() const { return unSelectButton; }

signals:
	void startImport();
	void goBack();

public slots:
	void onStartImport();
	void onGoBack();
	void selectAllClicked();
	void selectClicked();
	void reverseSelectAllClicked();

protected:
	void paintEvent(QPaintEvent *event) override;

private:
	void initUI();
	QPushButton *pageButton(const QString &text);

	QList<QObject *> gameObjects;
	QTableWidget *gameTable;
	QLabel *label;
	QPushButton *startImportButton;
	QPushButton *goBackButton;
	QPushButton *selectAllButton;
	QPushButton *selectButton;
	QPushButton *unSelectButton;
};
