/*
 * CenterWindow fills the FCenterWindow page stack with three pages in a fixed order (blank,
 * welcome, Steam), puts the navigation bar at the bottom, and re-emits the pages' choice signals
 * as its own switchTo signals. The other methods pick pages by stack index, so those indexes must
 * stay in step with the order of the addWidget calls. Showing one choice page stops the other
 * page's count-down before starting its own.
 */
#include "center_window.h"

#include "kit/fnavgation_bar.h"
#include "steam_page.h"
#include "welcome_page.h"

CenterWindow::CenterWindow(QWidget *parent) : FCenterWindow(parent)
{
	initPages();
}

CenterWindow::~CenterWindow() = default;

void CenterWindow::initPages()
{
	// The pages are created without a parent; stack->addWidget reparents them, so the stack
	// deletes them, which is why the destructor can stay default.
	welcomePage = new WelcomePage();
	steamPage = new SteamPage();
	BlankPage *blankPage = new BlankPage();
	// The order of these calls fixes the indexes: Blank 0, Welcome 1, Steam 2. setScreen and
	// currentIndex rely on them.
	addWidget(tr("Blank"), "BlankPage", blankPage);
	addWidget(tr("Welcome"), "WelcomePage", welcomePage);
	addWidget(tr("Steam"), "SteamPage", steamPage);
	setNavigationBarAlignment(Bottom);

	connect(welcomePage, SIGNAL(nextStep()), this, SIGNAL(switchToLaunch()));
	connect(welcomePage, SIGNAL(cloudSave()), this, SIGNAL(switchToCloudSave()));
	connect(welcomePage, SIGNAL(perfectSave()), this, SIGNAL(switchToPerfectSave()));
	// Each count-down tick redraws the whole centre window.
	connect(welcomePage, SIGNAL(countDown()), this, SLOT(repaint()));
	connect(steamPage, SIGNAL(localAccount()), this, SIGNAL(switchToLaunch()));
	connect(steamPage, SIGNAL(ownAccount()), this, SIGNAL(switchToLaunchOwnAccount()));
	connect(steamPage, SIGNAL(countDown()), this, SLOT(repaint()));
}

void CenterWindow::showWelcomePage()
{
	/* A page that is not shown makes no choice: its count-down stops. */
	steamPage->stopCountDown();
	setScreen(1);
	welcomePage->startCountDown();
}

void CenterWindow::showSteamPage(bool localAccountEnabled)
{
	welcomePage->stopCountDown();
	setScreen(2);
	steamPage->setLocalAccountEnabled(localAccountEnabled);
	steamPage->startCountDown();
}

void CenterWindow::setStatusText(const QString &text)
{
	// Text set while page 0 is shown is dropped.
	if (currentIndex() == 1)
		welcomePage->setStatusText(text);
	else if (currentIndex() == 2)
		steamPage->setStatusText(text);
}

void CenterWindow::navigateIntroUrl(const QString &url)
{
	// On the blank page, or with no page shown, the URL is ignored.
	if (BlankPage *page = currentChoicePage())
		page->navigate(url);
}

BlankPage *CenterWindow::currentChoicePage() const
{
	if (currentIndex() == 1)
		return welcomePage;
	if (currentIndex() == 2)
		return steamPage;
	return nullptr;
}

void CenterWindow::setCloudSaveEnabled(bool enabled, const QString &reason)
{
	welcomePage->setCloudSaveEnabled(enabled, reason);
}

void CenterWindow::setPerfectSaveEnabled(bool enabled)
{
	welcomePage->setPerfectSaveEnabled(enabled);
}
