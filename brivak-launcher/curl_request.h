/* What the launcher's two worker threads share of libcurl: the write
 * callback and the options that bound and secure every transfer. */
#pragma once

#include <curl/curl.h>
#include <stddef.h>

/* Appends size * count bytes to the std::string at `reply`. */
size_t WriteToString(char *data, size_t size, size_t count, void *reply);
/* Connect time-out, low-speed abort, TLS options, and the CA bundle named
 * by $CURL_CA_BUNDLE when it is set. */
void curl_request_set_common(CURL *curl);
