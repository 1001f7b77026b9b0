/* BlankPage: the base of the pages: an embedded browser made on first use
 * and a once-a-second count-down. */
#pragma once

#include <QFrame>

class AspectRatioSingleItemLayout;
class QTimer;
class WebAxBrowser;

class BlankPage : public QFrame {
	Q_OBJECT
public:
	explicit BlankPage(QWidget *parent = nullptr);
	~BlankPage() override;

	WebAxBrowser *browser();
	/* A new layout holding browser(), for the caller's own layout. */
	AspectRatioSingleItemLayout *browserLayout();
	void navigate(const QString &url);

	/* Sets the counter to 30 and ticks onCountDownSlot once a second. */
	void startCountDown();
	/* Stops the ticks; the counter keeps its value. */
	void stopCountDown();
	bool countDownActive() const;
	int countDownCounter() const { return counter; }

	/* Cycles the trailing dots of a status text: "..." -> ".", ".." ->
	 * "...", "." -> "..", each replacing every occurrence. */
	static QString cycleEllipsis(const QString &text);

public slots:
	virtual void onCountDownSlot();

protected:
	void mouseReleaseEvent(QMouseEvent *event) override;

	int counter = 0;
	WebAxBrowser *webBrowser = nullptr;
	QTimer *countDownTimer = nullptr;
};
