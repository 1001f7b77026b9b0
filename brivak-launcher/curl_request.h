/* What the launcher's two worker threads share of libcurl: one transfer on
 * an easy handle with the options that bound and secure it, and their list,
 * so that the program ends none of them mid-way: at exit every transfer is
 * stopped and every worker thread waited for. */
#pragma once

#include <QString>
#include <curl/curl.h>
#include <stddef.h>
#include <string>

class QThread;

/* Appends size * count bytes to the std::string at `reply`. */
size_t WriteToString(char *data, size_t size, size_t count, void *reply);

/* Runs the transfer the caller set up on `curl` (URL, method, body) with
 * the header list, a connect time-out, a low-speed abort, the TLS options
 * and the CA bundle named by $CURL_CA_BUNDLE when set; frees the handle and
 * the list. True with the reply; false with the reason in `error` (a
 * transfer failure, or an HTTP error status). */
bool curl_request_run(CURL *curl, curl_slist *headers, std::string *reply, QString *error);

/* A worker thread is listed from its construction to its destruction. */
void curl_worker_add(QThread *thread);
void curl_worker_remove(QThread *thread);
/* At the program's end: the transfers running stop (within about a second,
 * failing with "stopped"), none starts, and every listed thread is waited
 * for. */
void curl_workers_stop_and_wait(void);
