/* http_command: the pairing and game commands. A request is a path with an
 * optional query; the reply is XML (or an icon's bytes) in the session. */
#include "http_command.h"
#include "string_helpers.h"

#include "address_helpers.h"
#include "cancel_job.h"
#include "client_session.h"
#include "desk.h"
#include "game_launch.h"
#include "game_list.h"
#include "hex.h"
#include "http_session.h"
#include "idle_duties.h"
#include "md5.h"
#include "paired_hosts.h"
#include "plugin_settings.h"
#include "process_cleanup.h"
#include "rtsp_client.h"
#include "secure_mode.h"

#include <obs-module.h>
#include <util/dstr.h>

#include <glib.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* What one request learned before its path handler runs. */
struct request_state {
	const char *query; /* after '?', or NULL */
	bool has_uniqueid; /* this request carried a usable uniqueid */
	bool pair_matched; /* /pair took the match code in this request */
};

std::mutex last_uniqueid_mutex;
char last_uniqueid[HTTP_PARAM_MAX];

const size_t applist_size = 60000;
const char root_end[] = "</Root>";
const long icon_max = 64999;

/* Makes `id` the last uniqueid; true when it differs from the one before. */
bool last_uniqueid_swap(const char *id)
{
	std::lock_guard<std::mutex> lock(last_uniqueid_mutex);
	bool differs = strncmp(last_uniqueid, id, sizeof(last_uniqueid)) != 0;
	snprintf(last_uniqueid, sizeof(last_uniqueid), "%s", id);
	return differs;
}

void reply_root(struct client_session *s, int code, const char *message)
{
	session_printf(s, "<Root status_code='%d' status_message='%s'></Root>", code, message);
}

void handle_serverinfo(struct client_session *s, request_state *)
{
	static std::once_flag mac_once;
	static const char *mac;
	const char *local_ip = get_local_ip();
	std::call_once(mac_once, [local_ip] { mac = get_mac_address(local_ip); });

	uint32_t width = 1920, height = 1080;
	struct obs_video_info ovi;
	if (obs_initialized() && obs_get_video_info(&ovi)) {
		width = ovi.base_width;
		height = ovi.base_height;
	}
	session_printf(s,
		       "<Root status_code='%d' status_message='%s'><hostname>%s</hostname>"
		       "<ExternalIP>%s</ExternalIP><LocalIP>%s</LocalIP><uniqueid>%s</uniqueid>"
		       "<mac>%s</mac><PairStatus>%d</PairStatus><appversion>%s</appversion>"
		       "<state>%s</state><Width>%d</Width><Height>%d</Height>"
		       "<RefreshRate>%d</RefreshRate></Root>",
		       200, "ok", get_host_name(), "0.0.0.0", local_ip, host_uuid_get(), mac,
		       s->paired, "8", rtsp_client_count_get() ? "_SERVER_BUSY" : "_SERVER_IDLE",
		       (int)width, (int)height, 60);
}

void handle_pair(struct client_session *s, request_state *r)
{
	char value[HTTP_PARAM_MAX];
	if (r->query && query_get_param(r->query, "devicename", value)) {
		hex_to_bytes(value, strlen(value));
		snprintf(s->device_name, sizeof(s->device_name), "%s", value);
	}
	/* Pairing needs the client's own id: an empty one would let every
	 * request without an id ride on the entry. */
	if (r->query && r->has_uniqueid && query_get_param(r->query, "salt", value)) {
		hex_to_bytes(value, strlen(value));
		/* The code is checked and consumed in one step before the save, so
		 * of two devices with the right code only one pairs. */
		enum match_code_result taken = match_code_take(value);
		if (taken == MATCH_CODE_WRONG || taken == MATCH_CODE_EXHAUSTED) {
			const char *from = s->peer_address[0] ? s->peer_address : "an unknown address";
			blog(LOG_INFO, "wrong match code from %s", from);
			if (taken == MATCH_CODE_EXHAUSTED) {
				blog(LOG_INFO, "match code cleared after %d wrong codes in a row",
				     MATCH_CODE_MAX_WRONG);
				notify_match_code_cleared();
			}
		}
		if (taken == MATCH_CODE_TAKEN) {
			struct paired_host e = {};
			snprintf(e.uuid, sizeof(e.uuid), "%s", s->uniqueid);
			snprintf(e.name, sizeof(e.name), "%s", s->device_name);
			e.add_time = paired_hosts_now();
			e.duration = -1;
			e.membership = 2;
			paired_host_add(&e, true);
			s->paired = 1;
			s->pair_done = 1;
			s->expiry = 0;
			s->time_limited = 0;
			r->pair_matched = true;
		}
	}
	session_printf(s, "<Root status_code='%d' status_message='%s'><paired>%d</paired></Root>",
		       200, "ok", s->paired);
}

void applist_app(void *param, const char *escaped_name, struct game_info *g)
{
	struct client_session *s = (struct client_session *)param;
	if (g->hidden && !session_is_member(s))
		return;
	session_printf(s,
		       "<App><AppTitle>%s</AppTitle><ID>%s</ID><IsRunning>%d</IsRunning>"
		       "<IconHash>%s</IconHash><SaveEnabled>%d</SaveEnabled><GameID>%d</GameID></App>",
		       escaped_name, g->hash_name, g->pid ? 1 : 0, g->icon_hash,
		       g->cloud_save_supported ? 1 : 0, (int)g->gamedb_id);
}

void handle_applist(struct client_session *s, request_state *)
{
	session_reply_release(s);
	s->reply_heap = (uint8_t *)bzalloc(applist_size);
	/* The closing tag always fits: the games get all but its room. */
	s->reply_cap = (uint32_t)(applist_size - strlen(root_end));
	session_printf(s, "<Root status_code='%d' status_message='%s'>", 200, "ok");
	game_list_foreach(applist_app, s);
	s->reply_cap = (uint32_t)applist_size;
	session_printf(s, "%s", root_end);
}

void reply_launch(struct client_session *s, int code, const char *message, const char *session)
{
	session_printf(s,
		       "<Root status_code='%d' status_message='%s'><gamesession>%s</gamesession></Root>",
		       code, message, session);
}

void handle_launch(struct client_session *s, request_state *r)
{
	char appid[HTTP_PARAM_MAX];
	if (!s->paired || !r->query || !query_get_param(r->query, "appid", appid)) {
		reply_launch(s, 404, "fail", "-1");
		return;
	}
	bool limited = s->expiry > 0;
	if (limited && strcmp(appid, "0") == 0) {
		reply_launch(s, 401, "fail", "-1");
		return;
	}
	/* "0" is the desktop: answered as started also when no scene of the
	 * host stands for it. Any other appid the host does not know, like a
	 * game that cannot start, is answered as failed. */
	bool desktop = strcmp(appid, "0") == 0;
	/* A guest's private game ends with the guest's visit. */
	if (!launch_game(appid, limited ? s->device_name : nullptr, s->icon_hash,
			 limited && s->player == 0 ? s->uniqueid : "") &&
	    !desktop) {
		reply_launch(s, 404, "fail", "-1");
		return;
	}
	reply_launch(s, 200, "ok", "1");
}

void handle_resume(struct client_session *s, request_state *)
{
	session_printf(s, "<Root status_code='%d' status_message='%s'><resume>%s</resume></Root>",
		       200, "ok", "1");
}

void reply_cancel(struct client_session *s, int left)
{
	if (left == 0)
		reply_root(s, 200, "ok");
	else
		reply_root(s, 500, "partial fail");
}

/* Answered only once no game will start. The wait for the launcher may take
 * seconds: where the carrier can answer later, the work runs on a thread of
 * its own and the carrier serves its player on meanwhile. */
void handle_cancel(struct client_session *s, request_state *)
{
	if (!s->paired) {
		reply_root(s, 500, "partial fail");
		return;
	}
	if (s->answers_later) {
		s->owed = cancel_job_start();
		if (s->owed)
			return;
	}
	reply_cancel(s, cancel_job_work());
}

/* The icon file's bytes as a heap reply; false when there are none. */
bool reply_icon(struct client_session *s, const char *path)
{
	FILE *f = path[0] ? fopen(path, "rb") : nullptr;
	if (!f)
		return false;
	struct stat st;
	bool ok = false;
	if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 1 &&
	    st.st_size <= icon_max) {
		uint8_t *bytes = (uint8_t *)bmalloc((size_t)st.st_size);
		size_t got = fread(bytes, 1, (size_t)st.st_size, f);
		if (got > 0) {
			session_reply_release(s);
			s->reply_heap = bytes;
			s->reply_cap = (uint32_t)st.st_size;
			s->reply_len = (uint32_t)got;
			ok = true;
		} else {
			bfree(bytes);
		}
	}
	fclose(f);
	return ok;
}

void handle_appasset(struct client_session *s, request_state *r)
{
	char appid[HTTP_PARAM_MAX];
	if (!r->query || !query_get_param(r->query, "appid", appid)) {
		reply_root(s, 404, "fail");
		return;
	}
	char path[260] = {0}; /* left untouched for an unknown game */
	game_icon_path(appid, path);
	if (!reply_icon(s, path))
		reply_root(s, 404, "not found");
}

void handle_unpair(struct client_session *s, request_state *)
{
	reply_root(s, 200, "ok");
}

void reply_invite(struct client_session *s, int code, const char *message, const char *guest,
		  int expire_in)
{
	session_printf(s,
		       "<Root status_code='%d' status_message='%s'><GuestSip>%s</GuestSip>"
		       "<ExpireIn>%d</ExpireIn></Root>",
		       code, message, guest, expire_in);
}

/* An id nobody can guess: 32 random bits as decimal text. */
void random_id(char *out, size_t size)
{
	uint32_t value = 0;
	while (getrandom(&value, sizeof(value), 0) != (ssize_t)sizeof(value))
		;
	snprintf(out, size, "%u", value);
}

void handle_invite(struct client_session *s, request_state *)
{
	int64_t now = paired_hosts_now();
	if (!s->paired || (!session_is_member(s) && now >= s->expiry)) {
		reply_invite(s, 401, "fail", "", 0);
		return;
	}
	char id[HTTP_PARAM_MAX];
	int32_t expire_in;
	if (session_is_member(s)) {
		expire_in = 3600;
		random_id(id, sizeof(id));
	} else {
		expire_in = (int32_t)(s->expiry - now);
		snprintf(id, sizeof(id), "%s", s->uniqueid);
	}
	char digest[33];
	md5_hex(id, strlen(id), digest);
	struct paired_host e = {};
	snprintf(e.uuid, sizeof(e.uuid), "2p_%s@%s", digest, plugin_settings_get()->sip_host);
	snprintf(e.name, sizeof(e.name), "%s", s->device_name);
	e.add_time = now;
	e.duration = expire_in;
	e.player = 1;
	paired_host_add(&e, false);
	reply_invite(s, 200, "ok", e.uuid, expire_in);
}

const struct {
	const char *path;
	void (*handle)(struct client_session *, request_state *);
} paths[] = {
	{"/serverinfo", handle_serverinfo}, {"/pair", handle_pair},
	{"/applist", handle_applist},       {"/launch", handle_launch},
	{"/resume", handle_resume},         {"/cancel", handle_cancel},
	{"/appasset", handle_appasset},     {"/unpair", handle_unpair},
	{"/invite", handle_invite},
};

/* Step 2: who the client is, and what a time-limited client brings along.
 * False on a player slot mismatch. */
bool identify(struct client_session *s, request_state *r)
{
	char id[HTTP_PARAM_MAX];
	if (!r->query || !query_get_param(r->query, "uniqueid", id))
		return true;
	snprintf(s->uniqueid, sizeof(s->uniqueid), "%s", id);
	r->has_uniqueid = id[0] != 0;
	bool differs = last_uniqueid_swap(id);
	struct paired_host e;
	if (!r->has_uniqueid || paired_host_find(id, &e) <= 0)
		return true;
	s->expiry = e.duration >= 0 ? e.add_time + e.duration : 0;
	s->time_limited = e.duration >= 0;
	/* A client this session already plays to is a guest's from now on,
	 * before anything of the visit is set up. */
	if (s->time_limited && s->rtsp)
		rtsp_client_follow_session(s->rtsp, s, false);
	snprintf(s->device_name, sizeof(s->device_name), "%s", e.name);
	s->paired = 1;
	if (s->player != e.player) {
		blog(LOG_WARNING, "player_id mismatch expect %d but found %d", (int)e.player,
		     (int)s->player);
		s->paired = 0;
		return false;
	}
	if (s->expiry > 0) {
		if (s->player == 0 && !enter_secure_mode()) {
			/* Without its private desktop the guest's visit does not go
			 * ahead: the request is handled as an unpaired one. */
			s->paired = 0;
			return true;
		}
		if (s->player == 1)
			attach_thread_to_active_desktop();
		set_auto_close(true);
	}
	if (differs && s->player == 0 && s->expiry > 0) {
		kill_all_process(3);
		report_session_status(s, false, 0);
	}
	return true;
}

} // namespace

bool path_matches(const char *path, const char *request, size_t length)
{
	size_t n = strlen(path);
	return length >= n && memcmp(request, path, n) == 0;
}

bool query_get_param(const char *query, const char *name, char out[HTTP_PARAM_MAX])
{
	size_t name_len = strlen(name);
	bool found = false;
	for (const char *item = query; *item;) {
		const char *end = strchr(item, '&');
		size_t len = end ? (size_t)(end - item) : strlen(item);
		if (len > name_len && strncmp(item, name, name_len) == 0 && item[name_len] == '=') {
			size_t value_len = len - name_len - 1;
			if (value_len < HTTP_PARAM_MAX) {
				memcpy(out, item + name_len + 1, value_len);
				out[value_len] = 0;
				found = true;
			}
		}
		item += len + (end ? 1 : 0);
	}
	return found;
}

void http_request_redact(const char *request, size_t length, char *out, size_t size)
{
	struct dstr text = {};
	const char *query = (const char *)memchr(request, '?', length);
	size_t head = query ? (size_t)(query - request) + 1 : length;
	dstr_ncopy(&text, request, head);
	const char *end_all = request + length;
	for (const char *item = request + head; query && item < end_all;) {
		const char *end = (const char *)memchr(item, '&', (size_t)(end_all - item));
		size_t len = end ? (size_t)(end - item) : (size_t)(end_all - item);
		if (path_matches("uniqueid=", item, len) && len > 9) {
			dstr_ncat(&text, item, len < 13 ? len : 13);
			dstr_cat(&text, "***");
		} else if (path_matches("salt=", item, len)) {
			dstr_cat(&text, "salt=***");
		} else {
			dstr_ncat(&text, item, len);
		}
		if (end)
			dstr_cat(&text, "&");
		item += len + (end ? 1 : 0);
	}
	snprintf(out, size, "%s", text.array ? text.array : "");
	dstr_free(&text);
}

const char *get_host_name(void)
{
	static std::mutex mutex;
	static char name[260];
	std::lock_guard<std::mutex> lock(mutex);
	if (!name[0]) {
		char buf[sizeof(name)] = {0};
		if (gethostname(buf, sizeof(buf) - 1) == 0 && buf[0])
			snprintf(name, sizeof(name), "%s", buf);
	}
	return name[0] ? name : "0.0.0.0";
}

const char *get_local_ip(void)
{
	static std::mutex mutex;
	static char ip[INET6_ADDRSTRLEN];
	std::lock_guard<std::mutex> lock(mutex);
	if (!ip[0]) {
		char *found = get_local_ip_for(AF_INET, NULL);
		if (!found)
			found = get_local_ip_for(AF_INET6, NULL);
		if (found)
			snprintf(ip, sizeof(ip), "%s", found);
		g_free(found);
	}
	return ip[0] ? ip : "0.0.0.0";
}

const char *get_mac_address(const char *local_ip)
{
	static char mac[64];
	mac[0] = 0;
	struct ifaddrs *list = nullptr;
	if (getifaddrs(&list) != 0)
		return mac;
	const char *ifname = nullptr;
	for (struct ifaddrs *i = list; i && !ifname; i = i->ifa_next) {
		if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6))
			continue;
		char text[INET6_ADDRSTRLEN] = {0};
		const void *addr = i->ifa_addr->sa_family == AF_INET
					   ? (const void *)&((struct sockaddr_in *)i->ifa_addr)->sin_addr
					   : (const void *)&((struct sockaddr_in6 *)i->ifa_addr)->sin6_addr;
		if (inet_ntop(i->ifa_addr->sa_family, addr, text, sizeof(text)) && strcmp(text, local_ip) == 0)
			ifname = i->ifa_name;
	}
	for (struct ifaddrs *i = list; i && ifname; i = i->ifa_next) {
		if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET || strcmp(i->ifa_name, ifname) != 0)
			continue;
		const struct sockaddr_ll *ll = (const struct sockaddr_ll *)i->ifa_addr;
		if (ll->sll_halen == 6)
			snprintf(mac, sizeof(mac), "%.2x-%.2x-%.2x-%.2x-%.2x-%.2x", ll->sll_addr[0],
				 ll->sll_addr[1], ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4],
				 ll->sll_addr[5]);
		break;
	}
	freeifaddrs(list);
	return mac;
}

bool http_command_owes(const struct client_session *s)
{
	return s->owed != nullptr;
}

bool http_command_answer_ready(const struct client_session *s)
{
	return !s->owed || cancel_job_done(s->owed);
}

void http_command_answer(struct client_session *s)
{
	if (!s->owed)
		return;
	int left = cancel_job_finish(s->owed);
	s->owed = nullptr;
	session_reply_release(s);
	memset(s->reply_inline, 0, sizeof(s->reply_inline));
	reply_cancel(s, left);
}

int http_handle_command(struct client_session *s)
{
	/* The carrier takes an owed answer before the next request; one it
	 * left is dropped once its work is done. */
	if (s->owed) {
		blog(LOG_WARNING, "http_handle_command: an owed answer is dropped");
		cancel_job_finish(s->owed);
		s->owed = nullptr;
	}
	/* A desktop the request attaches the thread to (a guest's) is the
	 * thread's for this request only. */
	plat::desk_thread_scope request_scope;
	size_t len = s->request_len < CLIENT_SESSION_BUFFER ? s->request_len : CLIENT_SESSION_BUFFER;
	char text[CLIENT_SESSION_BUFFER + 1];
	memcpy(text, s->request, len);
	text[len] = 0;
	len = strlen(text);

	char logged[CLIENT_SESSION_BUFFER + 1];
	http_request_redact(text, len, logged, sizeof(logged));
	char escaped[4 * CLIENT_SESSION_BUFFER + 1];
	blog(LOG_DEBUG, "http_handle_command %s",
	     str_escape_controls(escaped, sizeof(escaped), logged, strlen(logged)));
	session_reply_release(s);
	memset(s->reply_inline, 0, sizeof(s->reply_inline));
	s->paired = 0;

	request_state r = {};
	const char *q = strchr(text, '?');
	r.query = q ? q + 1 : nullptr;
	if (!identify(s, &r))
		return -1;

	for (const auto &p : paths) {
		if (path_matches(p.path, text, len)) {
			p.handle(s, &r);
			break;
		}
	}
	/* Told after the handler: a /pair that pairs is no failure. */
	if (!s->paired)
		blog(LOG_DEBUG, "http_handle_command fail to pair");
	/* The device that took the code in this request is the one pushed. */
	if (r.pair_matched && s->paired && s->pair_done)
		notify_matched_client(s);
	return 0;
}
