/* FTitleBar: the title row of an FMainWindow: logo, title and the window
 * buttons. */
#pragma once

#include <QFrame>

class QLabel;
class QToolButton;

class FTitleBar : public QFrame {
	Q_OBJECT
public:
	explicit FTitleBar(QWidget *parent = nullptr);

	/* An empty object name keeps the label's current one. */
	void setTitleLabel(const QString &text, const QString &objectName = QString());
	/* The image at `path` becomes the logo; a missing image leaves none. */
	void setLogoButton(const char *path);
	void setMinButtonVisible(bool visible);
	void setMaxButtonVisible(bool visible);
	void setCloseButtonVisible(bool visible);

	QLabel *getTitleLabel() const { return titleLabel; }
	QToolButton *getLogoButton() const { return logoButton; }
	QToolButton *getMinButton() const { return minButton; }
	QToolButton *getMaxButton() const { return maxButton; }
	QToolButton *getCloseButton() const { return closeButton; }

signals:
	void minimuned();
	void maximumed();
	void closed();

private:
	QToolButton *logoButton;
	QLabel *titleLabel;
	QToolButton *settingButton;
	QToolButton *skinButton;
	QToolButton *fixButton;
	QToolButton *minButton;
	QToolButton *maxButton;
	QToolButton *closeButton;
};
