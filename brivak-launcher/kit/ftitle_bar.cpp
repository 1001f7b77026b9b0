/*
 * Builds a 25-pixel title row of logo, title, a stretch and the minimise, maximise and close
 * buttons, each a no-focus tool button with a dark-skin resource icon. Their clicks become the
 * bar's three signals, and the window acts on them.
 */
#include "ftitle_bar.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QToolButton>

namespace {

// The icon path joins the dark icons' resource folder with the file name, e.g. "appbar.minus.png"
// becomes ":/icons/skin/icons/dark/appbar.minus.png"; no focus keeps key presses with the window.
QToolButton *iconButton(QWidget *parent, const char *icon)
{
	auto *button = new QToolButton(parent);
	button->setIcon(QIcon(QString(":/icons/skin/icons/dark/") + icon));
	button->setFocusPolicy(Qt::NoFocus);
	return button;
}

} // namespace

FTitleBar::FTitleBar(QWidget *parent) : QFrame(parent)
{
	setObjectName("FTitleBar");
	setFixedHeight(25);
	logoButton = new QToolButton(this);
	logoButton->setFocusPolicy(Qt::NoFocus);
	setLogoButton(":/images/skin/images/brivak-launcher.png");
	titleLabel = new QLabel(tr("Title"), this);
	titleLabel->setObjectName("FTitleLabel");
	settingButton = iconButton(this, "appbar.control.down.png");
	skinButton = iconButton(this, "appbar.clothes.shirt.png");
	fixButton = iconButton(this, "appbar.lock.png");
	minButton = iconButton(this, "appbar.minus.png");
	maxButton = iconButton(this, "appbar.app.png");
	closeButton = iconButton(this, "appbar.close.png");
	closeButton->setObjectName("close");
	/* The menu, skin and pin buttons are not part of the row. */
	settingButton->hide();
	skinButton->hide();
	fixButton->hide();

	// A right margin of 5 and zero spacing keep the buttons flush, and the stretch pushes them to
	// the right edge.
	auto *row = new QHBoxLayout(this);
	row->addWidget(logoButton);
	row->addWidget(titleLabel);
	row->addStretch();
	row->addWidget(minButton);
	row->addWidget(maxButton);
	row->addWidget(closeButton);
	row->setContentsMargins(0, 0, 5, 0);
	row->setSpacing(0);

	// The bar only signals; FMainWindow connects these to showMinimized, swithMaxNormal and close.
	connect(minButton, &QToolButton::clicked, this, &FTitleBar::minimuned);
	connect(maxButton, &QToolButton::clicked, this, &FTitleBar::maximumed);
	connect(closeButton, &QToolButton::clicked, this, &FTitleBar::closed);
}

void FTitleBar::setTitleLabel(const QString &text, const QString &objectName)
{
	titleLabel->setText(text);
	if (!objectName.isEmpty())
		titleLabel->setObjectName(objectName);
}

void FTitleBar::setLogoButton(const char *path)
{
	// A path that does not load gives a null pixmap, so a bad path also clears any logo set
	// before.
	QPixmap image(QString::fromUtf8(path));
	logoButton->setIcon(image.isNull() ? QIcon() : QIcon(image));
}

// A hidden button leaves its space to the stretch.
void FTitleBar::setMinButtonVisible(bool visible)
{
	minButton->setVisible(visible);
}

void FTitleBar::setMaxButtonVisible(bool visible)
{
	maxButton->setVisible(visible);
}

void FTitleBar::setCloseButtonVisible(bool visible)
{
	closeButton->setVisible(visible);
}
