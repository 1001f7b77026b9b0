/*
 * Sends WebDAV requests with a user and password on a thread of its own. setCredentials comes
 * first, then startMkcol sets the method and path and starts the thread. The thread requests each
 * prefix of the path in turn and emits Result once per request.
 */
#include "webdav_thread.h"

#include "curl_request.h"
#include "launcher_app.h"

#include <string>

WebDavThread::WebDavThread(const QString &baseUrl) : baseUrl(baseUrl)
{
	/* Deleted once the thread has finished, never while it runs. */
	connect(this, &QThread::finished, this, &QObject::deleteLater);
	curl_worker_add(this);
}

WebDavThread::~WebDavThread()
{
	curl_worker_remove(this);
}

void WebDavThread::setCredentials(const QString &user, const QString &password)
{
	this->user = user;
	this->password = password;
}

void WebDavThread::startMkcol(const QString &path)
{
	method = QStringLiteral("MKCOL");
	this->path = path;
	// Method and path are set on the calling thread before start; run reads them only afterwards.
	start(QThread::InheritPriority);
}

void WebDavThread::run()
{
	/* The credentials go to the store in every request: only over TLS. */
	if (!baseUrl.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) {
		emit Result(QString(), QStringLiteral("the WebDAV store must be reached over https"));
		return;
	}
	QString prefix;
	// Path "a/b" gives requests to base+"/a" and then base+"/a/b", so parents come before
	// children; an empty path gives one request to base+"/".
	for (const QString &part : path.split('/', Qt::KeepEmptyParts, Qt::CaseSensitive)) {
		prefix += "/" + part;
		request(prefix);
	}
}

void WebDavThread::request(const QString &subPath)
{
	CURL *curl = curl_easy_init();
	if (!curl) {
		emit Result(QString(), QStringLiteral("cannot start a transfer"));
		return;
	}
	// For example, "User-Agent: brivak-basic 1.0.0 (64bit, windows)".
	std::string agent = "User-Agent: brivak-basic " + BrivakLauncherApp::GetVersionString();
	curl_slist *headers = curl_slist_append(nullptr, agent.c_str());
	QByteArray url = (baseUrl + subPath).toUtf8();
	QByteArray verb = method.toUtf8();
	// Joined as "user:password" for CURLOPT_USERPWD.
	QByteArray credentials = (user + ":" + password).toUtf8();
	std::string reply;
	curl_easy_setopt(curl, CURLOPT_URL, url.constData());
	curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.constData());
	curl_easy_setopt(curl, CURLOPT_USERPWD, credentials.constData());
	QString error;
	// Each prefix reports on its own, and a failure does not stop the next prefix.
	if (curl_request_run(curl, headers, &reply, &error))
		emit Result(QString::fromUtf8(reply.c_str()), QString());
	else
		emit Result(QString(), error);
}
