/* SteamPage: the choice of the Steam account, with its count-down. */
#pragma once

#include "blank_page.h"

class QLabel;
class QPushButton;

class SteamPage : public BlankPage {
	Q_OBJECT
public:
	explicit SteamPage(QWidget *parent = nullptr);

	/* Disabling also relabels the local button; enabling keeps its text. */
	void setLocalAccountEnabled(bool enabled);
	void setStatusText(const QString &text);

	QLabel *getStatusLabel() const { return statusLabel; }
	QPushButton *getLocalAccountButton() const { return localAccountButton; }
	QPushButton *getOwnAccountButton() const { return ownAccountButton; }

signals:
	/* Emitted after both buttons are disabled and the status text is set. */
	void localAccount();
	/* The same for the own account. */
	void ownAccount();
	/* Emitted at the end of every onCountDownSlot call, also after a choice. */
	void countDown();

public slots:
	void onOwnAccount();
	void onLocalAccount();
	void onCountDownSlot() override;

protected:
	void paintEvent(QPaintEvent *event) override;

private:
	QLabel *statusLabel;
	QPushButton *localAccountButton;
	QPushButton *ownAccountButton;
};
