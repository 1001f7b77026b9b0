/*
 * Base of the pages. browser() makes a WebAxBrowser on its first call and returns that same one
 * afterwards; browserLayout wraps it in a new 2:1 layout, and navigate hands a URL to its Navigate
 * call. A single one-second timer, made at the first start, drives onCountDownSlot, which does
 * nothing here.
 */
#include "blank_page.h"

#include "aspect_ratio_layout.h"
#include "kit/web_ax_browser.h"

#include <QGuiApplication>
#include <QTimer>

BlankPage::BlankPage(QWidget *parent) : QFrame(parent) {}

BlankPage::~BlankPage() = default;

WebAxBrowser *BlankPage::browser()
{
	if (!webBrowser) {
		// Made without a parent; it gets one when a layout holding it is installed on a widget.
		webBrowser = new WebAxBrowser();
		webBrowser->setMinimumHeight(500);
	}
	return webBrowser;
}

AspectRatioSingleItemLayout *BlankPage::browserLayout()
{
	auto *layout = new AspectRatioSingleItemLayout(nullptr, 2.0);
	layout->setContentsMargins(40, 40, 40, 40);
	// Each call makes a new layout around the same browser.
	layout->addWidget(browser());
	return layout;
}

void BlankPage::navigate(const QString &url)
{
	browser()->dynamicCall("Navigate(const QString&)", url);
}

void BlankPage::startCountDown()
{
	/* One timer per page, however often the page is shown. */
	if (!countDownTimer) {
		countDownTimer = new QTimer(this);
		countDownTimer->setTimerType(Qt::VeryCoarseTimer);
		connect(countDownTimer, SIGNAL(timeout()), this, SLOT(onCountDownSlot()));
	}
	// Starting again resets the counter to 30 and restarts the one-second interval.
	counter = 30;
	countDownTimer->start(1000);
}

void BlankPage::stopCountDown()
{
	if (countDownTimer)
		countDownTimer->stop();
}

bool BlankPage::countDownActive() const
{
	return countDownTimer && countDownTimer->isActive();
}

void BlankPage::onCountDownSlot() {}

void BlankPage::mouseReleaseEvent(QMouseEvent *)
{
	// Each release undoes one setOverrideCursor, such as the launcher window's wait cursor.
	QGuiApplication::restoreOverrideCursor();
}

QString BlankPage::cycleEllipsis(const QString &text)
{
	QString out = text;
	// The longest ending is tested first, since "..." also ends with ".." and ".". E.g.
	// "Loading..." becomes "Loading.", then "Loading..", then "Loading...".
	if (out.endsWith("..."))
		return out.replace("...", ".");
	if (out.endsWith(".."))
		return out.replace("..", "...");
	if (out.endsWith("."))
		return out.replace(".", "..");
	return out;
}
