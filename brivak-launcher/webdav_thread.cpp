#include "webdav_thread.h"

#include "curl_request.h"
#include "launcher_app.h"

#include <string>

WebDavThread::WebDavThread(const QString &baseUrl) : baseUrl(baseUrl)
{
	/* Deleted once the thread has finished, never while it runs. */
	connect(this, &QThread::finished, this, &QObject::deleteLater);
}

WebDavThread::~WebDavThread() = default;

void WebDavThread::setCredentials(const QString &user, const QString &password)
{
	this->user = user;
	this->password = password;
}

void WebDavThread::startMkcol(const QString &path)
{
	method = QStringLiteral("MKCOL");
	this->path = path;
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
	std::string agent = "User-Agent: brivak-basic " + BrivakLauncherApp::GetVersionString();
	curl_slist *headers = curl_slist_append(nullptr, agent.c_str());
	QByteArray url = (baseUrl + subPath).toUtf8();
	QByteArray verb = method.toUtf8();
	QByteArray credentials = (user + ":" + password).toUtf8();
	char error[CURL_ERROR_SIZE];
	error[0] = 0;
	std::string reply;
	curl_easy_setopt(curl, CURLOPT_URL, url.constData());
	curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
	curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.constData());
	curl_easy_setopt(curl, CURLOPT_USERPWD, credentials.constData());
	curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
	curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToString);
	curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
	curl_request_set_common(curl);

	CURLcode code = curl_easy_perform(curl);
	long status = 0;
	curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
	curl_slist_free_all(headers);
	curl_easy_cleanup(curl);

	if (code != CURLE_OK)
		emit Result(QString(), QString::fromUtf8(error[0] ? error : curl_easy_strerror(code)));
	else if (status >= 400)
		emit Result(QString(), QStringLiteral("HTTP status %1").arg(status));
	else
		emit Result(QString::fromUtf8(reply.c_str()), QString());
}
