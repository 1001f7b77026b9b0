/* WebDavThread: creates a folder path in the WebDAV store, one MKCOL per
 * path prefix, in a thread of its own; deletes itself when done. */
#pragma once

#include <QString>
#include <QThread>

class WebDavThread : public QThread {
	Q_OBJECT
public:
	explicit WebDavThread(const QString &baseUrl);
	~WebDavThread() override;

	void setCredentials(const QString &user, const QString &password);
	void startMkcol(const QString &path);

signals:
	void Result(const QString &resp, const QString &error);

protected:
	void run() override;

private:
	void request(const QString &subPath);

	QString baseUrl;
	QString user;
	QString password;
	QString method;
	QString path;
};
