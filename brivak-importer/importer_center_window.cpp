/*
 * Builds the importer's three-page stack and relays the pages' button signals to the main window.
 * The welcome page's platform choices and the selection page's Start Import go out as
 * CenterWindow's own signals. Go Back is handled here and returns to the welcome page.
 * switchToImport first widens the window within the screen, then animates to the selection page.
 */
#include "importer_center_window.h"

#include "blank_page.h"
#include "importer_steam_page.h"
#include "importer_welcome_page.h"

#include <QScreen>

CenterWindow::CenterWindow(QWidget *parent) : FCenterWindow(parent)
{
	initPages();
}

CenterWindow::~CenterWindow() = default;

void CenterWindow::initPages()
{
	welcomePage = new WelcomePage();
	steamPage = new SteamPage();
	// The order of insertion sets the indexes (blank 0, welcome 1, Steam 2), which setScreen and
	// cloudAntimation use.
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

/* The selection page's row of buttons is wider than the platform choice:
 * the window grows to what its pages need, within the screen. The skin's
 * minimum size of the window keeps its layout from growing it. */
void CenterWindow::fitWindow()
{
	QWidget *top = window();
	QSize need = top->size().expandedTo(top->minimumSizeHint());
	QScreen *screen = top->screen();
	QRect room = screen ? screen->availableGeometry() : QRect(QPoint(0, 0), need);
	need = need.boundedTo(room.size());
	if (need == top->size())
		return;
	top->resize(need);
	QRect frame = top->frameGeometry();
	// Keeps the frame inside the available area: a frame 900 wide at x 1100, in a room spanning 0
	// to 1919, moves to x 1020; a frame wider than the room sticks to the room's left edge.
	int x = qMax(room.left(), qMin(frame.left(), room.right() + 1 - frame.width()));
	int y = qMax(room.top(), qMin(frame.top(), room.bottom() + 1 - frame.height()));
	if (x != frame.left() || y != frame.top())
		top->move(x, y);
}

void CenterWindow::switchToImport()
{
	fitWindow();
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
