#include "curl_request.h"

#include <stdlib.h>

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

	CURLcode code = curl_easy_perform(curl);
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
