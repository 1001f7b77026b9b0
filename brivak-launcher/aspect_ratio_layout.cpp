/*
 * Lays out at most one item in a box of fixed width-to-height ratio. setGeometry fits the largest
 * such box into the area inside the margins and places it by the item's alignment, centred by
 * default. addItem replaces and deletes any earlier item, and the destructor deletes the current
 * one.
 */
#include "aspect_ratio_layout.h"

#include <QWidget>

AspectRatioSingleItemLayout::AspectRatioSingleItemLayout(QWidget *parent, double aspectRatio)
	: QLayout(parent), aspectRatio(aspectRatio)
{
}

AspectRatioSingleItemLayout::~AspectRatioSingleItemLayout()
{
	delete item;
}

int AspectRatioSingleItemLayout::margin() const
{
	// The left margin stands for all four sides.
	return contentsMargins().left();
}

void AspectRatioSingleItemLayout::addItem(QLayoutItem *newItem)
{
	delete item;
	item = newItem;
	// Cleared so that the item starts out centred. setGeometry reads the alignment on every pass,
	// so an alignment set later moves the box toward that edge.
	item->setAlignment(Qt::Alignment());
}

QLayoutItem *AspectRatioSingleItemLayout::itemAt(int index) const
{
	return index == 0 ? item : nullptr;
}

QLayoutItem *AspectRatioSingleItemLayout::takeAt(int)
{
	QLayoutItem *taken = item;
	item = nullptr;
	return taken;
}

int AspectRatioSingleItemLayout::count() const
{
	return item ? 1 : 0;
}

QSize AspectRatioSingleItemLayout::sizeHint() const
{
	int m2 = 2 * margin();
	return item ? item->sizeHint() + QSize(m2, m2) : QSize(m2, m2);
}

QSize AspectRatioSingleItemLayout::minimumSize() const
{
	int m2 = 2 * margin();
	return item ? item->minimumSize() + QSize(m2, m2) : QSize(m2, m2);
}

Qt::Orientations AspectRatioSingleItemLayout::expandingDirections() const
{
	return Qt::Horizontal | Qt::Vertical;
}

bool AspectRatioSingleItemLayout::hasHeightForWidth() const
{
	return false;
}

int AspectRatioSingleItemLayout::heightForWidth(int width) const
{
	int m = margin();
	// E.g. width 1000, margin 40, ratio 2: 920 / 2 + 80 = 540.
	return (int)((width - 2 * m) / aspectRatio + 2 * m);
}

void AspectRatioSingleItemLayout::setGeometry(const QRect &r)
{
	QLayout::setGeometry(r);
	if (!item)
		return;
	int m = margin();
	int W = r.width() - 2 * m;
	int H = r.height() - 2 * m;
	// E.g. area 1000x500, margin 40, ratio 2: W 920, H 420, w 840 fits, placed 840x420 at x 80.
	// For 1000x800: H 720, w 1440 is too wide, so h is 460 and y is 40 + 130 = 170.
	int w = (int)(H * aspectRatio);
	Qt::Alignment align = item->alignment();
	QRect placed;
	if (w <= W) {
		int x0 = (align & Qt::AlignLeft) ? m
			 : (align & Qt::AlignRight) ? r.width() - w - m
						    : m + (W - w) / 2;
		placed = QRect(r.left() + x0, r.top() + m, w, H);
	} else {
		int h = (int)(W / aspectRatio);
		int y0 = (align & Qt::AlignTop) ? m
			 : (align & Qt::AlignBottom) ? r.height() - h - m
						     : m + (H - h) / 2;
		placed = QRect(r.left() + m, r.top() + y0, W, h);
	}
	// A widget item's widget is moved directly; any other item gets the rectangle itself.
	if (QWidget *widget = item->widget())
		widget->setGeometry(placed);
	else
		item->setGeometry(placed);
}
