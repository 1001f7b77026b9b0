/*
 * Builds the importer's first page: a prompt label above two large icon buttons, one per platform,
 * kept centred between stretches. A click on either button first runs onNextStep, which disables
 * both buttons, shows a wait text and emits nextStep, and then emits that platform's own import
 * signal. The caller can change the label with setStatusText while reading, and can use
 * resetPlatformChoice to give the choice back.
 */
#include "importer_welcome_page.h"

#include <QBoxLayout>
#include <QLabel>
#include <QToolButton>

WelcomePage::WelcomePage(QWidget *parent) : BlankPage(parent)
{
	platformLabel = new QLabel(tr("Select Platform to import:"), this);
	windowStoreButton = platformButton(":images/skin/images/microsoftstore_logo.png", "Windows Store");
	steamButton = platformButton(":images/skin/images/steam_logo.png", "Steam");

	auto *buttons = new QHBoxLayout();
	buttons->addStretch();
	buttons->addWidget(windowStoreButton);
	buttons->addSpacing(20);
	buttons->addWidget(steamButton);
	buttons->addStretch();

	auto *layout = new QVBoxLayout(this);
	layout->setContentsMargins(10, 10, 10, 10);
	layout->addSpacing(10);
	layout->addWidget(platformLabel);
	layout->addStretch();
	layout->addLayout(buttons);
	layout->addStretch();

	/* The page's own step first, then the import itself. */
	connect(windowStoreButton, SIGNAL(clicked()), this, SLOT(onNextStep()));
	connect(windowStoreButton, SIGNAL(clicked()), this, SIGNAL(importWindowStore()));
	connect(steamButton, SIGNAL(clicked()), this, SLOT(onNextStep()));
	connect(steamButton, SIGNAL(clicked()), this, SIGNAL(importSteam()));
}

// The page is the buttons' parent, so the page deletes them. The object name is what a style sheet
// can match them by.
QToolButton *WelcomePage::platformButton(const QString &image, const QString &text)
{
	auto *button = new QToolButton(this);
	button->setObjectName("PageBtn");
	button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
	button->setIcon(QIcon(image));
	button->setIconSize(QSize(200, 200));
	button->setText(text);
	button->setEnabled(true);
	return button;
}

void WelcomePage::onNextStep()
{
	windowStoreButton->setEnabled(false);
	steamButton->setEnabled(false);
	platformLabel->setText(tr("Reading Game Database, please wait for a while..."));
	emit nextStep();
}

void WelcomePage::resetPlatformChoice()
{
	windowStoreButton->setEnabled(true);
	steamButton->setEnabled(true);
	platformLabel->setText(tr("Select Platform to import:"));
}

void WelcomePage::setStatusText(const QString &text)
{
	platformLabel->setText(text);
}

// Left empty, so QFrame's own frame drawing does not run for this page; child widgets still paint
// themselves.
void WelcomePage::paintEvent(QPaintEvent *) {}
