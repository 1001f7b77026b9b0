/*
 * Builds the launch-choice page: a status label over a centred row of three buttons, with only
 * launch-now enabled at first while the owner enables the two save buttons through the setters.
 * Each click disables every choice, updates the texts and emits one signal. onCountDownSlot shows
 * the count on launch-now and launches by itself when the count reaches zero. A mouse release
 * shortens the count.
 */
#include "welcome_page.h"

#include "aspect_ratio_layout.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

WelcomePage::WelcomePage(QWidget *parent) : BlankPage(parent)
{
	auto *column = new QVBoxLayout(this);
	column->setContentsMargins(10, 10, 10, 10);
	column->addLayout(browserLayout());
	column->addSpacing(10);
	statusLabel = new QLabel(tr("Select launch options(cloud save will sync after game quit):"), this);
	column->addWidget(statusLabel);

	launchNowButton = new QPushButton(tr("Launch Now"), this);
	cloudSaveButton = new QPushButton(tr("Load Cloud Save "), this);
	perfectSaveButton = new QPushButton(tr("Load Perfect Save"), this);
	auto *row = new QHBoxLayout();
	row->addStretch();
	row->addWidget(perfectSaveButton);
	row->addSpacing(10);
	row->addWidget(cloudSaveButton);
	row->addSpacing(10);
	row->addWidget(launchNowButton);
	row->addStretch();
	column->addLayout(row);
	for (QPushButton *b : {launchNowButton, cloudSaveButton, perfectSaveButton})
		b->setObjectName("PageBtn");
	cloudSaveButton->setEnabled(false);
	perfectSaveButton->setEnabled(false);

	connect(launchNowButton, SIGNAL(clicked()), this, SLOT(onNextStep()));
	connect(cloudSaveButton, SIGNAL(clicked()), this, SLOT(onCloudSave()));
	connect(perfectSaveButton, SIGNAL(clicked()), this, SLOT(onPerfectSave()));
}

void WelcomePage::setCloudSaveEnabled(bool enabled, const QString &reason)
{
	cloudSaveButton->setEnabled(enabled);
	// The reason replaces the status text only when disabling; enabling keeps whatever text is
	// shown.
	if (!enabled)
		statusLabel->setText(reason);
}

void WelcomePage::setPerfectSaveEnabled(bool enabled)
{
	perfectSaveButton->setEnabled(enabled);
}

void WelcomePage::setStatusText(const QString &text)
{
	statusLabel->setText(text);
}

void WelcomePage::disableChoices()
{
	launchNowButton->setEnabled(false);
	cloudSaveButton->setEnabled(false);
	perfectSaveButton->setEnabled(false);
}

// Unlike the save choices this does not call stopCountDown, so later ticks still run but find
// launch-now disabled.
void WelcomePage::onNextStep()
{
	disableChoices();
	statusLabel->setText(tr("Now Launching..."));
	launchNowButton->setText(tr("Launched"));
	emit nextStep();
}

void WelcomePage::onCloudSave()
{
	disableChoices();
	statusLabel->setText(tr("Now syncing cloud save..."));
	cloudSaveButton->setText(tr("Sync started"));
	// Stopped before emitting, so no later tick can reach zero and launch over the save that is
	// starting.
	stopCountDown();
	emit cloudSave();
}

void WelcomePage::onPerfectSave()
{
	disableChoices();
	statusLabel->setText(tr("Now downloading perfect save... "));
	perfectSaveButton->setText(tr("Download started"));
	stopCountDown();
	emit perfectSave();
}

void WelcomePage::onCountDownSlot()
{
	int n = counter;
	// For n of 1 or more the button shows the count, e.g. "Launch Now(3)"; once a choice has
	// disabled it, it reads "Launching".
	if (n >= 1) {
		if (launchNowButton->isEnabled())
			launchNowButton->setText(tr("Launch Now") + QString::asprintf("(%d)", n));
		else
			launchNowButton->setText(tr("Launching"));
	}
	// Zero launches as if clicked, but only while launch-now is enabled, so after any choice
	// nothing starts twice; later ticks make counter negative and do nothing here.
	if (n == 0 && launchNowButton->isEnabled())
		onNextStep();
	// The status text goes through cycleEllipsis whenever launch-now or cloud-save is disabled,
	// which includes a page whose cloud save was never enabled.
	if (!(launchNowButton->isEnabled() && cloudSaveButton->isEnabled()))
		statusLabel->setText(cycleEllipsis(statusLabel->text()));
	counter--;
	emit countDown();
}

void WelcomePage::mouseReleaseEvent(QMouseEvent *event)
{
	BlankPage::mouseReleaseEvent(event);
	// A click skips ahead: 25 becomes 15, and anything from 2 to 10 becomes 1, so the next tick
	// shows "(1)" and the one after launches; at 1 or below it stays.
	if (counter > 10)
		counter -= 10;
	else if (counter > 1)
		counter = 1;
}

// Empty: nothing is painted by this page.
void WelcomePage::paintEvent(QPaintEvent *) {}
