/* CenterWindow (importer): the page stack: page 0 blank, 1 the platform
 * choice, 2 the selection table. */
#pragma once

#include "kit/fcenter_window.h"

#include <QList>

class SteamPage;
class WelcomePage;

class CenterWindow : public FCenterWindow {
	Q_OBJECT
public:
	explicit CenterWindow(QWidget *parent = nullptr);
	~CenterWindow() override;

	void showWelcomePage();
	void addGame(QObject *game);
	QList<QObject *> selectedGames() const;

	/* Both pages are created by initPages in the constructor, so these getters return them from
	   then on. */
	WelcomePage *getWelcomePage() const { return welcomePage; }
	SteamPage *getSteamPage() const { return steamPage; }

signals:
	void importWindowStore();
	void importSteam();
	void startImport();

public slots:
	/* switchToImport runs once games have been added; switchToWelcome runs on the selection page's
	   Go Back. */
	void switchToImport();
	void switchToWelcome();

private:
	void initPages();
	void fitWindow();

	WelcomePage *welcomePage = nullptr;
	SteamPage *steamPage = nullptr;
};
