/* service_client: requests to the service's web host over HTTPS (libcurl),
 * and what a reply changes: time limits of players, game data, a reboot. */
#include "service_client.h"

#include "client_session.h"
#include "game_list.h"
#include "idle_duties.h"
#include "md5.h"
#include "paired_hosts.h"
#include "plugin_settings.h"
#include "sys.h"

#include <obs-module.h>

#include <curl/curl.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const product_name = "brivak";
const char *const check_path = "api/sharing/check/";
const char *const gamedb_path = "api/gamedb/";
const size_t query_limit = 1023;
const size_t status_body_limit = 4095;
const int version_major = 1, version_minor = 6, version_patch = 16;
/* Secrets shorter than this are not searched for in the uploaded log: they
 * would only blank out unrelated text. */
const size_t redact_min_length = 4;
const char *const redacted = "<redacted>";

/* A check decides a waiting call, whose INVITE the SIP stack gives up after
 * 15 s: it ends within 10 s, by which a service that answers at all has
 * answered. Connecting (TCP and TLS) gets 5 s, two SYN retries. A reply
 * holds time limits and game data, well within 1 MiB; a longer one is
 * refused as it arrives. Checks run in threads of their own: beyond 8 at
 * once (two players calling, the idle and session checks, a few strangers)
 * a new one is refused rather than started. */
const long connect_timeout_ms = 5000;
const long total_timeout_ms = 10000;
const size_t reply_limit = 1 << 20;
const int checks_in_flight_limit = 8;

struct sharing_token {
	std::string uuid;
	std::string token;
	int32_t expire_in = 0;
	int32_t membership = 0;
	bool seen = false;
};

struct host_request {
	char error[CURL_ERROR_SIZE];
	curl_slist *headers = nullptr;
	CURL *curl = nullptr;
	std::string url;
	std::vector<sharing_token> tokens;
	char nonce[16];
	std::string query;
	/* The query as it may be logged: token values replaced. */
	std::string query_for_log;
	std::string reply;
	bool reply_too_long = false;
	/* Counted among the checks in flight until freed. */
	bool in_flight = false;
	host_request_done done = nullptr;
	void *param = nullptr;
	pthread_t thread;
	bool report = false;
	bool has_body = false;
	std::string body;
	size_t offset = 0;
};

std::atomic<bool> reboot_requested{false};
std::atomic<bool> host_status_sent{false};
std::atomic<int> checks_in_flight{0};
std::once_flag curl_once;

/* The request threads, counted while they run: when the module goes, their
 * transfers and waits end at once and each is waited for; none starts
 * after. */
std::mutex threads_mutex;
/* Never destroyed: glibc's condition variable waits in its destructor for
 * the threads still waiting on it, and a program may end without stopping
 * them. */
std::condition_variable &threads_changed = *new std::condition_variable;
int threads_running = 0;
bool stopping = false;

bool is_stopping(void)
{
	std::lock_guard<std::mutex> lock(threads_mutex);
	return stopping;
}

/* Waits as long as asked, or less when the module goes; false then. */
bool wait_unless_stopping(std::chrono::milliseconds span)
{
	std::unique_lock<std::mutex> lock(threads_mutex);
	return !threads_changed.wait_for(lock, span, [] { return stopping; });
}

/* libcurl asks at least once a second, also while it connects. */
int abort_when_stopping(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
	return is_stopping() ? 1 : 0;
}

host_request *request_new(const char *path, bool report, host_request_done done, void *param)
{
	std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
	host_request *req = new host_request;
	req->error[0] = '\0';
	req->url = std::string("https://") + plugin_settings_get()->web_host + "/" + path;
	host_request_nonce(req->nonce);
	req->report = report;
	req->done = done;
	req->param = param;
	return req;
}

void request_free(host_request *req)
{
	if (req->curl)
		curl_easy_cleanup(req->curl);
	curl_slist_free_all(req->headers);
	if (req->in_flight)
		checks_in_flight--;
	delete req;
}

std::string escape(const char *value)
{
	char *e = curl_easy_escape(nullptr, value, 0);
	std::string s = e ? e : "";
	curl_free(e);
	return s;
}

/* Sets the query from name=value pairs; values of secret pairs are not
 * logged. False when it would pass the query limit. */
struct query_pair {
	const char *name;
	std::string value;
	bool secret;
};

bool set_query(host_request *req, const std::vector<query_pair> &pairs)
{
	std::string q = "?", logged = "?";
	for (size_t i = 0; i < pairs.size(); i++) {
		const char *sep = i ? "&" : "";
		std::string value = escape(pairs[i].value.c_str());
		q += sep + std::string(pairs[i].name) + "=" + value;
		logged += sep + std::string(pairs[i].name) + "=" + (pairs[i].secret ? "***" : value);
	}
	if (q.size() > query_limit)
		return false;
	req->query = q;
	req->query_for_log = logged;
	return true;
}

std::string full_url(const host_request *req, const std::string &query)
{
	std::string url = req->url;
	if (!url.empty() && url.back() != '/' && url.back() != '\\')
		url += "/";
	return url + query;
}

size_t write_reply(char *data, size_t size, size_t count, void *param)
{
	host_request *req = (host_request *)param;
	if (req->reply.size() + size * count > reply_limit) {
		req->reply_too_long = true;
		return 0;
	}
	req->reply.append(data, size * count);
	return size * count;
}

size_t read_body(char *out, size_t size, size_t count, void *param)
{
	host_request *req = (host_request *)param;
	size_t room = size * count;
	size_t left = req->body.size() - std::min(req->offset, req->body.size());
	size_t n = std::min(room, left);
	memcpy(out, req->body.data() + req->offset, n);
	req->offset += n;
	return n;
}

void set_headers(host_request *req)
{
	char line[64];
	snprintf(line, sizeof line, "User-Agent: %s", product_name);
	req->headers = curl_slist_append(req->headers, line);
	if (req->has_body) {
		req->headers = curl_slist_append(req->headers, "Content-Type: application/json");
		snprintf(line, sizeof line, "Content-Length: %d", (int)req->body.size());
		req->headers = curl_slist_append(req->headers, line);
	}
}

/* One transfer; true when it worked and the status is below 400. */
bool transfer(host_request *req, long *status)
{
	CURL *c = req->curl;
	std::string url = full_url(req, req->query);
	std::string logged_url = full_url(req, req->query_for_log);
	req->reply.clear();
	req->reply_too_long = false;
	req->error[0] = '\0';
	curl_easy_setopt(c, CURLOPT_URL, url.c_str());
	curl_easy_setopt(c, CURLOPT_HTTPHEADER, req->headers);
	curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_reply);
	curl_easy_setopt(c, CURLOPT_WRITEDATA, req);
	curl_easy_setopt(c, CURLOPT_ERRORBUFFER, req->error);
	curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
	curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, (long)CURLSSLOPT_NO_REVOKE);
	curl_easy_setopt(c, CURLOPT_SSL_ENABLE_ALPN, 0L);
	/* Time-outs in a thread of many: no signals. */
	curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
	curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
	curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, total_timeout_ms);
	curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, (curl_off_t)reply_limit);
	curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, abort_when_stopping);
	curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
	if (const char *ca = host_request_ca_file())
		curl_easy_setopt(c, CURLOPT_CAINFO, ca);
	if (req->report && req->has_body) {
		curl_easy_setopt(c, CURLOPT_POST, 1L);
		/* Without the size libcurl frames the body as chunks under our
		 * Content-Length header, and the service reads garbage. */
		curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)req->body.size());
		curl_easy_setopt(c, CURLOPT_READFUNCTION, read_body);
		curl_easy_setopt(c, CURLOPT_READDATA, req);
	}
	CURLcode res = curl_easy_perform(c);
	if (res != CURLE_OK) {
		const char *why = req->error[0] ? req->error : curl_easy_strerror(res);
		if (req->reply_too_long || res == CURLE_FILESIZE_EXCEEDED)
			why = "the reply is longer than 1 MiB";
		blog(LOG_WARNING, "host_checker:http get of URL \"%s\" failed: %s", logged_url.c_str(),
		     why);
		return false;
	}
	curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, status);
	if (*status >= 400) {
		blog(LOG_WARNING, "host_checker:http get of URL \"%s\" failed: HTTP/%ld",
		     logged_url.c_str(), *status);
		return false;
	}
	return true;
}

bool object_array(obs_data_t *data, const char *key, obs_data_array_t **out)
{
	*out = obs_data_get_array(data, key);
	return *out != nullptr;
}

/* New time limits for the request's tokens. */
void apply_tokens(host_request *req, obs_data_array_t *items)
{
	size_t n = obs_data_array_count(items);
	for (size_t i = 0; i < n; i++) {
		obs_data_t *item = obs_data_array_item(items, i);
		const char *token = obs_data_get_string(item, "token");
		int64_t expire_in = obs_data_get_int(item, "expire_in");
		int64_t membership = obs_data_get_int(item, "membership");
		for (sharing_token &t : req->tokens) {
			if (t.token != token || expire_in < 0)
				continue;
			t.expire_in = (int32_t)std::min<int64_t>(expire_in, INT32_MAX);
			t.membership = (int32_t)membership;
			t.seen = true;
		}
		obs_data_release(item);
	}
	for (const sharing_token &t : req->tokens) {
		if (!t.seen || t.uuid.empty() || t.expire_in < 0)
			continue;
		struct paired_host e = {};
		if (t.uuid.size() >= sizeof e.uuid || t.token.size() >= sizeof e.name)
			continue;
		memcpy(e.uuid, t.uuid.c_str(), t.uuid.size() + 1);
		memcpy(e.name, t.token.c_str(), t.token.size() + 1);
		e.add_time = paired_hosts_now();
		e.duration = t.expire_in;
		e.membership = (uint32_t)t.membership;
		e.player = 0;
		if (paired_host_add(&e, false))
			session_refresh_all();
		else if (paired_host_update_by_token(e.uuid, t.expire_in, e.membership))
			session_refresh_all();
	}
}

/* Applies a reply that carries the request's nonce and "success". */
void apply_reply(host_request *req, bool *reboot, int64_t *reboot_in)
{
	obs_data_t *data = obs_data_create_from_json(req->reply.c_str());
	if (!data)
		return;
	if (strcmp(obs_data_get_string(data, "nonce"), req->nonce) != 0 ||
	    strcmp(obs_data_get_string(data, "result"), "success") != 0) {
		obs_data_release(data);
		return;
	}
	obs_data_array_t *items;
	if (object_array(data, "tokens", &items)) {
		apply_tokens(req, items);
		obs_data_array_release(items);
	}
	if (object_array(data, "gamedbs", &items)) {
		size_t n = obs_data_array_count(items);
		for (size_t i = 0; i < n; i++) {
			obs_data_t *item = obs_data_array_item(items, i);
			game_list_apply_gamedb(item, launcher_ini_write_gamedb);
			obs_data_release(item);
		}
		game_list_apply_gamedb(nullptr, launcher_ini_write_gamedb);
		obs_data_array_release(items);
	}
	if (obs_data_has_user_value(data, "reboot_in")) {
		*reboot = true;
		*reboot_in = obs_data_get_int(data, "reboot_in");
	}
	obs_data_release(data);
}

/* Performs the request and frees it. */
void request_perform(host_request *req)
{
	req->curl = curl_easy_init();
	if (!req->curl) {
		blog(LOG_WARNING, "host_checker:Could not initialize Curl");
		request_free(req);
		return;
	}
	set_headers(req);
	long status = 0;
	bool ok = transfer(req, &status);
	if (!ok && req->report && wait_unless_stopping(std::chrono::seconds(1))) {
		curl_easy_cleanup(req->curl);
		req->curl = curl_easy_init();
		req->offset = 0;
		blog(LOG_WARNING, "host_checker:repost data on error");
		ok = req->curl && transfer(req, &status);
	}
	bool success = ok && status == 200;
	bool reboot = false;
	int64_t reboot_in = 0;
	if (success)
		apply_reply(req, &reboot, &reboot_in);
	if (req->done)
		req->done(req->param);
	if (success)
		blog(LOG_WARNING, "host_checker:Successfully check host");
	request_free(req);
	if (reboot && reboot_in >= 0) {
		blog(LOG_WARNING, "host_checker:server tell us to reboot, trying");
		if (wait_unless_stopping(std::chrono::seconds(
			    std::min<int64_t>(reboot_in, 86400 * 30)))) {
			reboot_requested = true;
			set_reboot_requested();
		}
	}
}

void *request_thread(void *param)
{
	request_perform((host_request *)param);
	std::lock_guard<std::mutex> lock(threads_mutex);
	threads_running--;
	threads_changed.notify_all();
	return nullptr;
}

bool request_start(host_request *req)
{
	{
		std::lock_guard<std::mutex> lock(threads_mutex);
		if (stopping) {
			request_free(req);
			return false;
		}
		threads_running++;
	}
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
	if (pthread_create(&req->thread, &attr, request_thread, req) != 0) {
		blog(LOG_WARNING, "host_checker: cannot start a request thread");
		request_free(req);
		pthread_attr_destroy(&attr);
		std::lock_guard<std::mutex> lock(threads_mutex);
		threads_running--;
		threads_changed.notify_all();
		return false;
	}
	pthread_attr_destroy(&attr);
	return true;
}

void add_timed(void *arg, struct paired_host *entry)
{
	sharing_token t;
	t.uuid = entry->uuid;
	t.token = entry->name;
	((host_request *)arg)->tokens.push_back(t);
}

void collect_secret(void *arg, const char *secret)
{
	if (strlen(secret) >= redact_min_length)
		((std::vector<std::string> *)arg)->push_back(secret);
}

std::string redact(std::string text, std::vector<std::string> secrets)
{
	std::sort(secrets.begin(), secrets.end(),
		  [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
	for (const std::string &s : secrets)
		for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at))
			text.replace(at, s.size(), redacted);
	return text;
}

/* The JSON string form of one UTF-8 character, or of one byte. */
std::string json_escape_char(const char *p, size_t len)
{
	if (len > 1)
		return std::string(p, len);
	unsigned char c = (unsigned char)*p;
	switch (c) {
	case '"':
		return "\\\"";
	case '\\':
		return "\\\\";
	case '\n':
		return "\\n";
	case '\r':
		return "\\r";
	case '\t':
		return "\\t";
	}
	if (c < 0x20) {
		char buf[8];
		snprintf(buf, sizeof buf, "\\u%04x", c);
		return buf;
	}
	return std::string(1, (char)c);
}

} // namespace

void host_request_nonce(char out[16])
{
	uint16_t r[2] = {0, 0};
	while (getrandom(r, sizeof r, 0) != (ssize_t)sizeof r) {
	}
	uint32_t a = r[0] & 0x7fff, b = r[1] & 0x7fff;
	snprintf(out, 16, "%u", a * b);
}

const char *host_request_ca_file(void)
{
	const char *ca = getenv("TOLVA_SERVICE_CA");
	return ca && *ca ? ca : nullptr;
}

std::string host_status_body(const char *log_text, const char *token)
{
	std::vector<std::string> secrets;
	if (token && strlen(token) >= redact_min_length)
		secrets.push_back(token);
	paired_hosts_foreach_secret(collect_secret, &secrets);
	gchar *valid = g_utf8_make_valid(log_text ? log_text : "", -1);
	std::string text = redact(valid, secrets);
	g_free(valid);

	/* The most recent part of the log that fits, cut between characters
	 * so no escape or character is split. */
	const std::string head = "{\"sys\":\"", tail = "\"}";
	size_t room = status_body_limit - head.size() - tail.size();
	std::vector<std::string> pieces;
	size_t used = 0;
	const char *start = text.c_str();
	const char *p = start + text.size();
	while (p > start) {
		const char *prev = g_utf8_find_prev_char(start, p);
		if (!prev)
			break;
		std::string piece = json_escape_char(prev, (size_t)(p - prev));
		if (used + piece.size() > room)
			break;
		used += piece.size();
		pieces.push_back(std::move(piece));
		p = prev;
	}
	std::string body = head;
	body.reserve(head.size() + used + tail.size());
	for (size_t i = pieces.size(); i-- > 0;)
		body += pieces[i];
	return body + tail;
}

bool host_checker(const char *identity_a, const char *identity_b, host_request_done done,
		  void *param)
{
	if (checks_in_flight.fetch_add(1) >= checks_in_flight_limit) {
		checks_in_flight--;
		blog(LOG_WARNING, "host_checker: %d checks in flight; no other is started",
		     checks_in_flight_limit);
		return false;
	}
	host_request *req = request_new(check_path, false, done, param);
	req->in_flight = true;
	if (identity_a && identity_b) {
		std::string joined = std::string(identity_a) + identity_b;
		char token[33];
		md5_hex(joined.data(), joined.size(), token);
		sharing_token t;
		t.uuid = identity_b;
		t.token = token;
		req->tokens.push_back(t);
		if (!host_status_sent.exchange(true))
			host_status(token);
	}
	paired_host_foreach_timed(add_timed, req);
	/* Tokens that do not fit the query are left for a later check. */
	while (!req->tokens.empty()) {
		std::string joined;
		for (size_t i = 0; i < req->tokens.size(); i++)
			joined += (i ? "|" : "") + req->tokens[i].token;
		if (set_query(req, {{"tokens", joined, true}, {"nonce", req->nonce, false}}))
			break;
		blog(LOG_WARNING, "host_checker: too many tokens for one check; one is left out");
		req->tokens.pop_back();
	}
	if (req->tokens.empty()) {
		request_free(req);
		return false;
	}
	return request_start(req);
}

void host_reporter(const char *token, const char *body, host_request_done done, void *param)
{
	host_request *req = request_new(check_path, true, done, param);
	char version[32];
	snprintf(version, sizeof version, "%d.%d.%d", version_major, version_minor, version_patch);
	if (!set_query(req, {{"token", token ? token : "", true},
			     {"nonce", req->nonce, false},
			     {"version", version, false}})) {
		blog(LOG_WARNING, "host_reporter: token too long; nothing sent");
		request_free(req);
		return;
	}
	if (body) {
		req->has_body = true;
		req->body = body;
	}
	request_start(req);
}

void host_status(const char *token)
{
	host_request *req = request_new(check_path, true, nullptr, nullptr);
	if (!set_query(req, {{"token", token ? token : "", true}, {"nonce", req->nonce, false}})) {
		blog(LOG_WARNING, "host_status: token too long; nothing sent");
		request_free(req);
		return;
	}
	std::string log_text = get_syslog();
	req->has_body = true;
	req->body = host_status_body(log_text.c_str(), token);
	request_start(req);
}

void game_reporter(const char *body)
{
	host_request *req = request_new(gamedb_path, true, nullptr, nullptr);
	set_query(req, {{"nonce", req->nonce, false}});
	if (body) {
		req->has_body = true;
		req->body = body;
	}
	request_perform(req);
}

bool host_reboot_requested(void)
{
	return reboot_requested;
}

void host_reboot_request_clear(void)
{
	reboot_requested = false;
}

void service_client_resume(void)
{
	std::lock_guard<std::mutex> lock(threads_mutex);
	stopping = false;
}

void service_client_stop(void)
{
	std::unique_lock<std::mutex> lock(threads_mutex);
	stopping = true;
	threads_changed.notify_all();
	threads_changed.wait(lock, [] { return threads_running == 0; });
}

void host_status_reset_for_test(void)
{
	host_status_sent = false;
}
