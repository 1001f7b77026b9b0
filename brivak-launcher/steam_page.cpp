/*
 * Builds a page with the inherited browser layout, a status line and two centred account buttons.
 * Each button click disables both buttons, rewrites the status and emits the matching signal. A
 * count-down slot shows the remaining count on the enabled button and, at zero, picks an account
 * as if it were clicked.
 */
#include "steam_page.h"

#include "aspect_ratio_layout.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

SteamPage::SteamPage(QWidget *parent) : BlankPage(parent)
{
	auto *column = new QVBoxLayout(this);
	column->setContentsMargins(10, 10, 10, 10);
	column->addLayout(browserLayout());
	column->addSpacing(10);
	statusLabel = new QLabel(tr("Select stream account to login with:"), this);
	column->addWidget(statusLabel);

	localAccountButton = new QPushButton(tr("Use local account"), this);
	ownAccountButton = new QPushButton(tr("Use your own account"), this);
	auto *row = new QHBoxLayout();
	row->addStretch();
	row->addWidget(ownAccountButton);
	row->addSpacing(10);
	row->addWidget(localAccountButton);
	row->addStretch();
	column->addLayout(row);
	localAccountButton->setObjectName("PageBtn");
	ownAccountButton->setObjectName("PageBtn");

	// These string-based connects resolve at run time, so the slot names must match the declared
	// slots exactly.
	connect(ownAccountButton, SIGNAL(clicked()), this, SLOT(onOwnAccount()));
	connect(localAccountButton, SIGNAL(clicked()), this, SLOT(onLocalAccount()));
}

void SteamPage::setLocalAccountEnabled(bool enabled)
{
	localAccountButton->setEnabled(enabled);
	// Enabling it again keeps the "No local account" text.
	if (!enabled)
		localAccountButton->setText(tr("No local account"));
}

void SteamPage::setStatusText(const QString &text)
{
	statusLabel->setText(text);
}

void SteamPage::onLocalAccount()
{
	// Disabling both buttons first also keeps the count-down from choosing a second time.
	localAccountButton->setEnabled(false);
	ownAccountButton->setEnabled(false);
	statusLabel->setText(tr("Steam is launching, and will login into local account automatically..."));
	emit localAccount();
}

void SteamPage::onOwnAccount()
{
	localAccountButton->setEnabled(false);
	ownAccountButton->setEnabled(false);
	statusLabel->setText(tr("Steam is launching, please use soft keyboard to login into your own account..."));
	emit ownAccount();
}

void SteamPage::onCountDownSlot()
{
	int n = counter;
	// With counter 3 and local enabled, the button reads "Use local account(3)"; own shows its
	// count only when local is disabled.
	if (n >= 1) {
		if (localAccountButton->isEnabled())
			localAccountButton->setText(tr("Use local account") + QString::asprintf("(%d)", n));
		else if (ownAccountButton->isEnabled())
			ownAccountButton->setText(tr("Use your own account") + QString::asprintf("(%d)", n));
	}
	// Local wins when both buttons are enabled; when neither is, zero chooses nothing.
	if (n == 0) {
		if (localAccountButton->isEnabled())
			onLocalAccount();
		else if (ownAccountButton->isEnabled())
			onOwnAccount();
	}
	// After a choice, every later tick passes the status text through cycleEllipsis.
	if (!localAccountButton->isEnabled() && !ownAccountButton->isEnabled())
		statusLabel->setText(cycleEllipsis(statusLabel->text()));
	// counter keeps going below zero, and ticks after that only cycle the status and emit
	// countDown.
	counter--;
	emit countDown();
}

// Paints nothing, and the base class's paintEvent is not called.
void SteamPage::paintEvent(QPaintEvent *) {}
