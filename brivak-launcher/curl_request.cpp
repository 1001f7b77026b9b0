#include "curl_request.h"

#include <QThread>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdlib.h>
#include <vector>

namespace {

std::mutex workers_mutex;
std::vector<QThread *> workers;
std::atomic<bool> stopping{false};

/* libcurl asks at least once a second, also while it connects. */
int abort_when_stopping(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
	return stopping.load() ? 1 : 0;
}

} // namespace

void curl_worker_add(QThread *thread)
{
	std::lock_guard<std::mutex> lock(workers_mutex);
	workers.push_back(thread);
}

void curl_worker_remove(QThread *thread)
{
	std::lock_guard<std::mutex> lock(workers_mutex);
	workers.erase(std::remove(workers.begin(), workers.end(), thread), workers.end());
}

void curl_workers_stop_and_wait(void)
{
	stopping.store(true);
	/* No event loop runs any more, so no worker is deleted meanwhile: the
	 * list stays as it is while each is waited for. */
	std::vector<QThread *> listed;
	{
		std::lock_guard<std::mutex> lock(workers_mutex);
		listed = workers;
	}
	for (QThread *thread : listed)
		thread->wait();
}

size_t WriteToString(char *data, size_t size, size_t count, void *reply)
{
	size_t total = size * count;
	static_cast<std::string *>(reply)->append(data, total);
	return total;
}

bool curl_request_run(CURL *curl, curl_slist *headers, std::string *reply, QString *error)
{
	char buffer[CURL_ERROR_SIZE];
	buffer[0] = 0;
	curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
	curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, buffer);
	curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToString);
	curl_easy_setopt(curl, CURLOPT_WRITEDATA, reply);
	curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
	curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
	/* A transfer slower than 1 byte/s for 30 s is given up. */
	curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
	curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
	curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, (long)CURLSSLOPT_NO_REVOKE);
	curl_easy_setopt(curl, CURLOPT_SSL_ENABLE_ALPN, 0L);
	if (const char *ca = getenv("CURL_CA_BUNDLE"); ca && *ca)
		curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
	curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_when_stopping);
	curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

	CURLcode code = stopping.load() ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(curl);
	long status = 0;
	curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
	curl_slist_free_all(headers);
	curl_easy_cleanup(curl);
	if (code != CURLE_OK) {
		*error = QString::fromUtf8(buffer[0] ? buffer : curl_easy_strerror(code));
		return false;
	}
	/* An error page is not the answer asked for. */
	if (status >= 400) {
		*error = QStringLiteral("HTTP status %1").arg(status);
		return false;
	}
	return true;
}
