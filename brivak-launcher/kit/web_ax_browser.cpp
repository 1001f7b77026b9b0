#include "web_ax_browser.h"

#include <QUrl>
#include <string.h>

WebAxBrowser::WebAxBrowser(QWidget *parent, Qt::WindowFlags flags) : QWebEngineView(parent)
{
	if (flags)
		setWindowFlags(flags);
	setCursor(Qt::WaitCursor);
}

WebAxBrowser::~WebAxBrowser() = default;

QVariant WebAxBrowser::dynamicCall(const char *function, const QVariant &argument)
{
	if (function && strcmp(function, "Navigate(const QString&)") == 0) {
		Navigate(argument.toString());
		return QVariant(true);
	}
	return QVariant();
}

void WebAxBrowser::Navigate(const QString &url)
{
	load(QUrl::fromUserInput(url));
}
