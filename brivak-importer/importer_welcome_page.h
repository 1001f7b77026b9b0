/* WelcomePage (importer): the platform choice, Windows Store or Steam. */
#pragma once

#include "blank_page.h"

class QLabel;
class QToolButton;

class WelcomePage : public BlankPage {
	Q_OBJECT
public:
	explicit WelcomePage(QWidget *parent = nullptr);

	/* Both platform buttons enabled, the label back to the question. */
	void resetPlatformChoice();
	void setStatusText(const QString &text);

	QLabel *getPlatformLabel() const { return platformLabel; }
	QToolButton *getWindowStoreButton() const { return windowStoreButton; }
	QToolButton *getSteamButton() const { return steamButton; }

signals:
	void nextStep();
	void importWindowStore();
	void importSteam();

public slots:
	void onNextStep();

protected:
	void paintEvent(QPaintEvent *event) override;

private:
	QToolButton *platformButton(const QString &image, const QString &text);

	QLabel *platformLabel;
	QToolButton *windowStoreButton;
	QToolButton *steamButton;
};
