/* AspectRatioSingleItemLayout: one item kept at a width-to-height ratio,
 * centred in the layout's area. */
#pragma once

#include <QLayout>

class AspectRatioSingleItemLayout : public QLayout {
public:
	explicit AspectRatioSingleItemLayout(QWidget *parent = nullptr, double aspectRatio = 16.0 / 9.0);
	~AspectRatioSingleItemLayout() override;

	/* No new layout pass is requested here; the ratio shows at the next setGeometry. */
	void setAspectRatio(double ratio) { aspectRatio = ratio; }

	void addItem(QLayoutItem *item) override;
	QLayoutItem *itemAt(int index) const override;
	QLayoutItem *takeAt(int index) override;
	int count() const override;
	QSize sizeHint() const override;
	QSize minimumSize() const override;
	Qt::Orientations expandingDirections() const override;
	void setGeometry(const QRect &rect) override;
	bool hasHeightForWidth() const override;
	int heightForWidth(int width) const override;

private:
	int margin() const;

	/* Owned by the layout: deleted when replaced and in the destructor; null when the layout is
	   empty. */
	QLayoutItem *item = nullptr;
	/* Width divided by height; 2.0 makes the item twice as wide as tall. Must not be zero, since
	   heights are divided by it. */
	double aspectRatio;
};
