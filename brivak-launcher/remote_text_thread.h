/* RemoteTextThread: one HTTPS request (GET, POST or file download) in a
 * thread of its own; the outcome arrives as Result(text, error). The object
 * deletes itself once the thread has finished. */
#pragma once

#include <QString>
#include <QThread>
#include <string>

class RemoteTextThread : public QThread {
	Q_OBJECT
public:
	RemoteTextThread(std::string url, std::string contentType, std::string postData,
			 bool fileDownload);
	~RemoteTextThread() override;

	/* The folder for a downloaded file; empty for the default one. Set
	 * before start(). */
	QString downloadDir;

	/* Where a download of `url` into `dir` (empty: the default folder)
	 * is kept. */
	static QString downloadTarget(const std::string &url, const QString &dir);

signals:
	/* Success: the reply text (or the downloaded file's path) and an empty
	 * error; failure: an empty text and the error. */
	void Result(const QString &text, const QString &error);

protected:
	void run() override;

private:
	std::string url;
	std::string contentType;
	std::string postData;
	bool fileDownload;
};
