/*
 * Builds either a margin-free layout holding a web engine view or, when the root sandbox check
 * fails, an empty widget. The check reads the real and effective user ids and the two environment
 * variables, and a second overload decides from those values alone.
 */
#include "web_ax_browser.h"

#include <QUrl>
#include <QVBoxLayout>
#include <QWebEngineView>

#include <string.h>
#include <unistd.h>

WebAxBrowser::WebAxBrowser(QWidget *parent, Qt::WindowFlags flags) : QWidget(parent)
{
	// Empty flags keep the widget's default window flags.
	if (flags)
		setWindowFlags(flags);
	setCursor(Qt::WaitCursor);
	QString why;
	if (!canRun(&why)) {
		/* Said once, however many pages ask for a browser. */
		static bool told = false;
		if (!told)
			qWarning("browser: not started, its area stays empty: %s", qUtf8Printable(why));
		told = true;
		return;
	}
	auto *layout = new QVBoxLayout(this);
	layout->setContentsMargins(0, 0, 0, 0);
	engineView = new QWebEngineView(this);
	engineView->setCursor(Qt::WaitCursor);
	layout->addWidget(engineView);
}

WebAxBrowser::~WebAxBrowser() = default;

bool WebAxBrowser::canRun(QString *why)
{
	return canRun(getuid() == 0 || geteuid() == 0,
		      qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"),
		      qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS"), why);
}

bool WebAxBrowser::canRun(bool root, bool sandboxDisabledByEnv, const QString &chromiumFlags,
			  QString *why)
{
	// Examples: not root gives true; root with QTWEBENGINE_CHROMIUM_FLAGS "--foo --no-sandbox"
	// gives true because splitting on spaces finds the word; root with "--no-sandbox=1" gives
	// false because only the exact word counts.
	if (!root || sandboxDisabledByEnv ||
	    chromiumFlags.split(' ', Qt::SkipEmptyParts).contains("--no-sandbox"))
		return true;
	if (why)
		*why = "running as root, where the browser's sandbox cannot run, and "
		       "QTWEBENGINE_DISABLE_SANDBOX is not set";
	return false;
}

QVariant WebAxBrowser::dynamicCall(const char *function, const QVariant &argument)
{
	// Only the exact signature string matches; a null name gives an invalid QVariant.
	if (function && strcmp(function, "Navigate(const QString&)") == 0) {
		Navigate(argument.toString());
		return QVariant(true);
	}
	return QVariant();
}

void WebAxBrowser::Navigate(const QString &url)
{
	// fromUserInput adds a scheme to a bare host name before loading.
	if (engineView)
		engineView->load(QUrl::fromUserInput(url));
}
