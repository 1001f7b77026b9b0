/*
 * Runs one curl request on its own thread and reports through Result. A plain request returns the
 * reply text, while a file download stores the reply under a name derived from the URL and returns
 * its path. Each thread joins the curl worker list when constructed and leaves it when destroyed,
 * and deletes itself after finishing.
 */
#include "remote_text_thread.h"

#include "curl_request.h"
#include "launcher_app.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

RemoteTextThread::RemoteTextThread(std::string url, std::string contentType, std::string postData,
				   bool fileDownload)
	: url(std::move(url)), contentType(std::move(contentType)), postData(std::move(postData)),
	  fileDownload(fileDownload)
{
	connect(this, &QThread::finished, this, &QObject::deleteLater);
	curl_worker_add(this);
}

RemoteTextThread::~RemoteTextThread()
{
	curl_worker_remove(this);
}

QString RemoteTextThread::downloadTarget(const std::string &url, const QString &dir)
{
	// The name is the 32-character MD5 hex of the URL, so the same URL always maps to the same
	// file and a cached one is reused.
	QByteArray digest = QCryptographicHash::hash(QByteArray(url.c_str()), QCryptographicHash::Md5);
	QString name = QString::fromLatin1(digest.toHex());
	if (dir.isEmpty())
		return QDir::tempPath() + "/brivak_cloud_save/download/" + name;
	return dir + "/" + name;
}

void RemoteTextThread::run()
{
	QString target;
	if (fileDownload) {
		target = downloadTarget(url, downloadDir);
		/* Only complete downloads carry the name: a file there is whole. */
		if (QFileInfo::exists(target)) {
			emit Result(target, QString());
			return;
		}
		QDir().mkpath(QFileInfo(target).path());
	}

	CURL *curl = curl_easy_init();
	if (!curl) {
		emit Result(QString(), QStringLiteral("cannot start a transfer"));
		return;
	}
	// Every request carries the version, e.g. "User-Agent: obs-basic 1.0.0 (64bit, windows)".
	std::string agent = "User-Agent: obs-basic " + BrivakLauncherApp::GetVersionString();
	curl_slist *headers = curl_slist_append(nullptr, agent.c_str());
	if (!contentType.empty())
		headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
	std::string reply;
	curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
	// A non-empty body makes curl send a POST; otherwise it sends its default GET.
	if (!postData.empty())
		curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postData.c_str());
	QString error;
	// On failure the error text from curl_request_run goes out with an empty text.
	if (!curl_request_run(curl, headers, &reply, &error)) {
		emit Result(QString(), error);
		return;
	}
	if (!fileDownload) {
		// c_str() stops the text at the reply's first zero byte.
		emit Result(QString::fromUtf8(reply.c_str()), QString());
		return;
	}
	/* Written under a temporary name and renamed when complete. */
	QSaveFile file(target);
	// Failing to open, a short write or a failed commit cancels the temporary file, so no partial
	// file takes the target name.
	if (!file.open(QIODevice::WriteOnly) ||
	    file.write(reply.data(), (qint64)reply.size()) != (qint64)reply.size() || !file.commit()) {
		QString why = file.errorString();
		file.cancelWriting();
		emit Result(QString(), QStringLiteral("cannot write the download: ") + why);
		return;
	}
	emit Result(target, QString());
}
