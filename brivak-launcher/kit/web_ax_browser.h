/* WebAxBrowser: the embedded web browser of the pages, answering the
 * browser control's Navigate call. It shows the wait cursor while the mouse
 * is over it. */
#pragma once

#include <QVariant>
#include <QWebEngineView>

class WebAxBrowser : public QWebEngineView {
public:
	explicit WebAxBrowser(QWidget *parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
	~WebAxBrowser() override;

	/* "Navigate(const QString&)" with the URL as its one argument loads
	 * that URL; any other call does nothing and gives an invalid value. */
	QVariant dynamicCall(const char *function, const QVariant &argument);
	void Navigate(const QString &url);
};
