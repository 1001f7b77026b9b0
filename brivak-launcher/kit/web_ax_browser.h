/* WebAxBrowser: the embedded web browser of the pages, answering the
 * browser control's Navigate call. It shows the wait cursor while the mouse
 * is over it. When the browser cannot run in this process its area stays
 * empty and Navigate does nothing. */
#pragma once

#include <QStringList>
#include <QVariant>
#include <QWidget>

class QWebEngineView;

class WebAxBrowser : public QWidget {
public:
	explicit WebAxBrowser(QWidget *parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
	~WebAxBrowser() override;

	/* Whether the browser can run in this process; when not, `why` says
	 * why. The browser's sandbox does not run as root: there it needs to
	 * switched off by the one who starts the program, in its environment
	 * (QTWEBENGINE_DISABLE_SANDBOX, or --no-sandbox in
	 * QTWEBENGINE_CHROMIUM_FLAGS); the program never switches it off
	 * itself, and its arguments (which carry a player's token) do not
	 * count. */
	static bool canRun(QString *why = nullptr);
	static bool canRun(bool root, bool sandboxDisabledByEnv, const QString &chromiumFlags,
			   QString *why);

	/* The browser's view; none when the browser cannot run. */
	QWebEngineView *view() const { return engineView; }

	/* "Navigate(const QString&)" with the URL as its one argument loads
	 * that URL; any other call does nothing and gives an invalid value. */
	QVariant dynamicCall(const char *function, const QVariant &argument);
	void Navigate(const QString &url);

private:
	QWebEngineView *engineView = nullptr;
};
