/* WelcomePage: the launch choices (launch now, cloud save, prepared save)
 * with their count-down. */
#pragma once

#include "blank_page.h"

class QLabel;
class QPushButton;

/* The count-down's counter and stopCountDown come from BlankPage; this page only reacts to its
   ticks and to clicks. */
class WelcomePage : public BlankPage {
	Q_OBJECT
public:
	explicit WelcomePage(QWidget *parent = nullptr);

	void setCloudSaveEnabled(bool enabled, const QString &reason);
	void setPerfectSaveEnabled(bool enabled);
	void setStatusText(const QString &text);

	/* The raw widgets; changes made through them bypass disableChoices and the status texts set
	   here. */
	QLabel *getStatusLabel() const { return statusLabel; }
	QPushButton *getLaunchNowButton() const { return launchNowButton; }
	QPushButton *getCloudSaveButton() const { return cloudSaveButton; }
	QPushButton *getPerfectSaveButton() const { return perfectSaveButton; }

signals:
	void nextStep();
	void cloudSave();
	/* Emitted on every tick after counter is decremented, including ticks after launch. */
	void countDown();
	void perfectSave();

public slots:
	void onCloudSave();
	void onPerfectSave();
	void onNextStep();
	void onCountDownSlot() override;

protected:
	void mouseReleaseEvent(QMouseEvent *event) override;
	void paintEvent(QPaintEvent *event) override;

private:
	void disableChoices();

	QLabel *statusLabel;
	QPushButton *launchNowButton;
	QPushButton *cloudSaveButton;
	QPushButton *perfectSaveButton;
};
