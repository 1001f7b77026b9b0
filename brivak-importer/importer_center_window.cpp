#include "importer_center_window.h"

#include "blank_page.h"
#include "importer_steam_page.h"
#include "importer_welcome_page.h"

CenterWindow::CenterWindow(QWidget *parent) : FCenterWindow(parent)
{
	initPages();
}

CenterWindow::~CenterWindow() = default;

void CenterWindow::initPages()
{
	welcomePage = new WelcomePage();
	steamPage = new SteamPage();
	addWidget(tr("Blank"), "BlankPage", new BlankPage());
	addWidget(tr("Welcome"), "WelcomePage", welcomePage);
	addWidget(tr("Steam"), "SteamPage", steamPage);
	setNavigationBarAlignment(11);

	connect(welcomePage, SIGNAL(importWindowStore()), this, SIGNAL(importWindowStore()));
	connect(welcomePage, SIGNAL(importSteam()), this, SIGNAL(importSteam()));
	connect(steamPage, SIGNAL(startImport()), this, SIGNAL(startImport()));
	connect(steamPage, SIGNAL(goBack()), this, SLOT(switchToWelcome()));
}

void CenterWindow::showWelcomePage()
{
	setScreen(1);
}

void CenterWindow::switchToImport()
{
	cloudAntimation(2);
}

void CenterWindow::switchToWelcome()
{
	welcomePage->resetPlatformChoice();
	cloudAntimation(1);
}

void CenterWindow::addGame(QObject *game)
{
	steamPage->addGame(game);
}

QList<QObject *> CenterWindow::selectedGames() const
{
	return steamPage->selectedGames();
}
