#include "curl_request.h"

#include <stdlib.h>
#include <string>

size_t WriteToString(char *data, size_t size, size_t count, void *reply)
{
	size_t total = size * count;
	static_cast<std::string *>(reply)->append(data, total);
	return total;
}

void curl_request_set_common(CURL *curl)
{
	curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
	curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
	/* A transfer slower than 1 byte/s for 30 s is given up. */
	curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
	curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
	curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, (long)CURLSSLOPT_NO_REVOKE);
	curl_easy_setopt(curl, CURLOPT_SSL_ENABLE_ALPN, 0L);
	if (const char *ca = getenv("CURL_CA_BUNDLE"); ca && *ca)
		curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
}
