/* rtsp_client: the RTSP client records, their list and references, and the
 * RTSP requests with their replies. */
#include "rtsp_client.h"

#include "client_session.h"
#include "enet_server.h"
#include "paired_hosts.h"
#include "rtp_port.h"
#include "rtsp_headers.h"
#include "rtsp_media.h"
#include "rtsp_output.h"
#include "server_message.h"
#include "settings_push.h"
#include "ssc/tunnel_socket.h"
#include "string_helpers.h"

#include <obs-module.h>
#include <util/platform.h>
#include <util/dstr.h>
#include <util/threading.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

#include <string>

namespace {

/* Text from a request, fit for one log line. */
std::string escaped_text(const char *text)
{
	// The output buffer allows four bytes per input byte plus the terminator; the resize then
	// trims the string to the escaped text's real length.
	size_t n = strlen(text);
	std::string out(4 * n + 1, '\0');
	str_escape_controls(out.data(), out.size(), text, n);
	out.resize(strlen(out.c_str()));
	return out;
}

// Registered clients in no particular order; each entry holds one reference to its client. count
// is also read without the mutex (rtsp_client_count_get), hence its atomic stores.
struct client_list {
	struct rtsp_client *clients[RTSP_MAX_CLIENTS];
	uint32_t count;
	pthread_mutex_t mutex;
};

// The mutex is recursive, so a thread that already holds it can lock it again without deadlocking.
client_list list = {{nullptr, nullptr}, 0, PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP};
volatile bool hevc_enabled = false;
pthread_once_t av_log_once = PTHREAD_ONCE_INIT;

// Messages less severe than AV_LOG_INFO are dropped; a message longer than 1023 bytes is cut.
void av_log_to_blog(void *, int level, const char *format, va_list args)
{
	if (level > AV_LOG_INFO)
		return;
	char text[1024];
	vsnprintf(text, sizeof(text), format, args);
	blog(LOG_DEBUG, "%s", text);
}

void install_av_log(void)
{
	av_log_set_callback(av_log_to_blog);
}

const char *status_text(int code)
{
	switch (code) {
	case 200:
		return "OK";
	case 405:
		return "Method Not Allowed";
	case 453:
		return "Not Enough Bandwidth";
	case 454:
		return "Session Not Found";
	case 455:
		return "Method Not Valid in This State";
	case 459:
		return "Aggregate operation not allowed";
	case 460:
		return "Only aggregate operation allowed";
	case 461:
		return "Unsupported transport";
	case 500:
		return "Internal Server Error";
	case 503:
		return "Service Unavailable";
	case 505:
		return "RTSP Version not supported";
	default:
		return "Unknown Error";
	}
}

/* Session-level SDP of an "rtp" context without streams. */
int rtsp_build_sdp(struct rtsp_client *c)
{
	// sdp and sdp_len are emptied before the build, so a failure leaves sdp_len at 0, which
	// DESCRIBE answers with 500.
	c->max_packet_size = 1024;
	c->sdp[0] = '\0';
	c->sdp_len = 0;
	AVFormatContext *ctx = rtp_context_new();
	if (!ctx)
		return -1;
	// HEVC is announced only while it is enabled and no paired guest is live; the choice shows in
	// the session title.
	c->hevc = hevc_enabled && !paired_host_has_live_guest();
	av_dict_set(&ctx->metadata, "title", c->hevc ? "rtsp_hevc" : "rtsp", 0);
	ctx->url = av_strdup("rtp://0.0.0.0");
	int ret = av_sdp_create(&ctx, 1, c->sdp, sizeof(c->sdp));
	avformat_free_context(ctx);
	if (ret < 0)
		return -1;
	c->sdp_len = (uint32_t)strlen(c->sdp);
	return 0;
}

struct rtsp_client *client_new(uint32_t kind)
{
	// The libavformat log callback is installed once, by the first client created.
	pthread_once(&av_log_once, install_av_log);
	struct rtsp_client *c = (struct rtsp_client *)bzalloc(sizeof(*c));
	c->frame_index = 1;
	c->kind = kind;
	if (rtsp_build_sdp(c) != 0) {
		blog(LOG_ERROR, "server initialization failed.\n");
		bfree(c);
		return nullptr;
	}
	// This reference belongs to the creator; registering in the list adds a second one.
	c->refcount = 1;
	c->state = RTSP_STATE_NEW;
	return c;
}

/* Removes a client from the list; under the list mutex. True when it was
 * there (the list's reference is then the caller's to drop). */
bool list_remove(struct rtsp_client *c)
{
	// An unregistered client returns false without searching the list.
	if (!c->registered)
		return false;
	for (uint32_t i = 0; i < list.count; i++) {
		if (list.clients[i] == c) {
			// The last entry moves into the freed slot and the old last slot is cleared: removing
			// A from [A, B, C] leaves [C, B]. Order is not kept.
			list.clients[i] = list.clients[list.count - 1];
			__atomic_store_n(&list.count, list.count - 1, __ATOMIC_RELAXED);
			list.clients[list.count] = nullptr;
			break;
		}
	}
	c->registered = false;
	return true;
}

/* The end of a client whose last reference is gone; holds no lock. */
void client_finish(struct rtsp_client *c)
{
	// punch_running is cleared first so the thread's loop ends and the join returns; the join
	// comes before the media are freed, because the thread reads c->media.
	__atomic_store_n(&c->punch_running, 0, __ATOMIC_RELEASE);
	if (c->punch_started) {
		blog(LOG_INFO, "wait for punching thread termination ...\n");
		pthread_join(c->punch_thread, nullptr);
		c->punch_started = false;
	}
	c->state = RTSP_STATE_CLOSED;
	for (int i = 0; i < 2; i++) {
		rtsp_stream_free(c, i);
		rtp_close_ports(c, i);
	}
	c->stream = nullptr;
	bfree(c->session_id);
	blog(LOG_INFO, "RTSP client thread terminated.\n");
	bfree(c);
}

/* Drops one reference; `left_list` tells whether the registered count
 * changed. The remaining count. */
int client_unref(struct rtsp_client *c, bool *left_list)
{
	// The decrement and the removal share one lock, so rtsp_client_snapshot never takes a
	// reference to a client whose count reached 0; client_finish runs after the unlock because it
	// joins a thread.
	pthread_mutex_lock(&list.mutex);
	int rc = --c->refcount;
	bool removed = rc == 0 && list_remove(c);
	pthread_mutex_unlock(&list.mutex);
	if (left_list)
		*left_list = removed;
	if (rc == 0)
		client_finish(c);
	return rc;
}

/* Appends to `reply` only when the whole piece fits. */
void rtsp_printf(struct rtsp_client *c, const char *format, ...)
	__attribute__((format(printf, 2, 3)));
void rtsp_printf(struct rtsp_client *c, const char *format, ...)
{
	// vsnprintf returns the full length the piece needs, so n >= room means it did not fit: with
	// 10 bytes of room a 12-character piece appends nothing, and the partial text is cut off again
	// at the old end.
	size_t room = sizeof(c->reply) - c->reply_len;
	va_list args;
	va_start(args, format);
	int n = vsnprintf(c->reply + c->reply_len, room, format, args);
	va_end(args);
	if (n > 0 && (size_t)n < room)
		c->reply_len += (uint32_t)n;
	else
		c->reply[c->reply_len] = '\0';
}

/* The HTTP date in English, whatever the locale. */
void format_date(char *out, size_t size)
{
	static const char *days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
	static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
				       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
	time_t now = time(nullptr);
	struct tm tm;
	// gmtime_r gives UTC, and the fixed English names keep the locale out, unlike strftime; the
	// modulo keeps each index inside its array.
	gmtime_r(&now, &tm);
	snprintf(out, size, "%s, %02d %s %04d %02d:%02d:%02d", days[tm.tm_wday % 7], tm.tm_mday,
		 months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void rtsp_reply_header(struct rtsp_client *c, int code)
{
	char date[64];
	format_date(date, sizeof(date));
	rtsp_printf(c, "RTSP/1.0 %d %s\r\n", code, status_text(code));
	// cseq is taken from the request in rtsp_handle_command before any reply is built.
	rtsp_printf(c, "CSeq: %d\r\n", (int)c->cseq);
	rtsp_printf(c, "Date: %s GMT\r\n", date);
}

void rtsp_reply_error(struct rtsp_client *c, int code)
{
	rtsp_reply_header(c, code);
	rtsp_printf(c, "\r\n");
}

void reply_ok_session(struct rtsp_client *c)
{
	rtsp_reply_header(c, 200);
	rtsp_printf(c, "Session: %s\r\n", c->session_id ? c->session_id : "");
	rtsp_printf(c, "\r\n");
}

bool session_matches(struct rtsp_client *c, const struct rtsp_request_header *h)
{
	// Without a session of the client's own the answer is false, whatever the request's Session
	// header says.
	return c->session_id && strcmp(c->session_id, h->session) == 0;
}

/* The path of a URL; a URL without ':' is a path already. */
void url_path(const char *url, char *path, size_t size)
{
	if (!strchr(url, ':')) {
		snprintf(path, size, "%s", url);
		return;
	}
	char proto[32], auth[128], host[256];
	int port;
	av_url_split(proto, sizeof(proto), auth, sizeof(auth), host, sizeof(host), &port, path,
		     (int)size, url);
	/* av_url_split keeps the leading '/'. */
	if (path[0] == '/')
		memmove(path, path + 1, strlen(path));
}

int stream_of_path(const char *path)
{
	if (strcmp(path, "streamid=video") == 0)
		return 0;
	if (strcmp(path, "streamid=audio") == 0)
		return 1;
	return -1;
}

void make_session_id(struct rtsp_client *c)
{
	uint16_t r[2] = {0, 0};
	// When getrandom returns fewer than 4 bytes, rand supplies both halves instead.
	if (getrandom(r, sizeof(r), 0) != (ssize_t)sizeof(r)) {
		r[0] = (uint16_t)rand();
		r[1] = (uint16_t)rand();
	}
	char id[16];
	// Each half prints as at most four hex digits, so the id has at most 8 characters and fits in
	// id[16].
	snprintf(id, sizeof(id), "%04x%04x", r[0] % 65535, r[1] % 65535);
	c->session_id = bstrdup(id);
}

void setup_cleanup(struct rtsp_client *c, int stream)
{
	// Dropping the session id means the next SETUP has to open a new session.
	bfree(c->session_id);
	c->session_id = nullptr;
	rtsp_stream_free(c, stream);
}

void rtsp_cmd_setup(struct rtsp_client *c, const char *url, struct rtsp_request_header *h)
{
	char path[1024];
	url_path(url, path, sizeof(path));
	int stream = stream_of_path(path);
	if (stream < 0) {
		blog(LOG_ERROR, "invalid service (path=%s)\n", escaped_text(path).c_str());
		rtsp_reply_error(c, 503);
		return;
	}
	// SETUP is accepted only in states up to RTSP_STATE_SETUP in the enum's order; any later state
	// gets 455.
	if (c->state > RTSP_STATE_SETUP) {
		rtsp_reply_error(c, 455);
		return;
	}
	// A first SETUP without a Session header creates the session and writes its id into the
	// header, so the check below passes.
	if (!c->session_id && !h->session[0]) {
		make_session_id(c);
		snprintf(h->session, sizeof(h->session), "%s", c->session_id);
		blog(LOG_INFO, "New session created (id = %s)\n", c->session_id);
	}
	// A mismatched session also discards the session and the stream set up so far.
	if (!session_matches(c, h)) {
		blog(LOG_INFO, "Bad session id %s != %s\n", escaped_text(h->session).c_str(),
		     c->session_id ? c->session_id : "");
		setup_cleanup(c, stream);
		rtsp_reply_error(c, 454);
		return;
	}
	const struct rtsp_transport *t = nullptr;
	// Two passes prefer lower_transport 0 (the UDP reply below) over 1 (TCP), whatever order the
	// client listed them in.
	for (int i = 0; i < h->nb_transports && !t; i++)
		if (h->transports[i].lower_transport == 0)
			t = &h->transports[i];
	for (int i = 0; i < h->nb_transports && !t; i++)
		if (h->transports[i].lower_transport == 1)
			t = &h->transports[i];
	if (!t) {
		blog(LOG_INFO, "Cannot find transport\n");
		setup_cleanup(c, stream);
		rtsp_reply_error(c, 461);
		return;
	}
	struct rtsp_media_stream *m = &c->media[stream];
	uint32_t previous_transport = m->lower_transport;
	// The transport is recorded only while the stream has no muxer; when rtsp_stream_setup fails
	// the previous value is put back.
	if (!m->muxer)
		m->lower_transport = t->lower_transport;
	if (rtsp_stream_setup(c, stream, stream == 0 ? AV_CODEC_ID_H264 : AV_CODEC_ID_OPUS) != 0) {
		blog(LOG_ERROR, "Create AV stream %d failed.\n", stream);
		m->lower_transport = previous_transport;
		setup_cleanup(c, stream);
		rtsp_reply_error(c, 461);
		return;
	}
	c->state = RTSP_STATE_SETUP;
	rtsp_reply_header(c, 200);
	rtsp_printf(c, "Session: %s\r\n", c->session_id);
	// For UDP, the client's first port carries RTP and the second RTCP; the server's RTCP port is
	// announced as 0.
	if (t->lower_transport == 0) {
		m->client_port = t->client_port_min;
		m->client_rtcp_port = t->client_port_max;
		rtsp_printf(c, "Transport: RTP/AVP/UDP;unicast;client_port=%d-%d;server_port=%d-%d\r\n",
			    m->client_port, m->client_rtcp_port, m->server_port, 0);
		blog(LOG_INFO, "RTP/UDP: streamid=%d; client=%d-%d; server=%d-%d", stream,
		     m->client_port, m->client_rtcp_port, m->server_port, 0);
	} else {
		rtsp_printf(c, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
		blog(LOG_INFO, "RTP/AVP/TCP: interleaved=0-1");
	}
	rtsp_printf(c, "\r\n");
}

/* Starts the hole-punching thread unless one runs; false when it cannot. */
bool punch_thread_start(struct rtsp_client *c)
{
	// A thread that has finished by itself is joined before a new one is created, so a thread
	// handle is never overwritten before it is joined.
	if (c->punch_started) {
		if (__atomic_load_n(&c->punch_running, __ATOMIC_ACQUIRE))
			return true;
		pthread_join(c->punch_thread, nullptr);
		c->punch_started = false;
	}
	// punch_running is set before the thread is created, so the thread's first check of punching
	// sees 1; a failed create clears it again.
	__atomic_store_n(&c->punch_running, 1, __ATOMIC_RELEASE);
	if (pthread_create(&c->punch_thread, nullptr, punching_hole_thread, c) != 0) {
		__atomic_store_n(&c->punch_running, 0, __ATOMIC_RELEASE);
		return false;
	}
	c->punch_started = true;
	return true;
}

void rtsp_cmd_play(struct rtsp_client *c, const char *url, const struct rtsp_request_header *h)
{
	if (!session_matches(c, h)) {
		rtsp_reply_error(c, 454);
		return;
	}
	char path[1024];
	url_path(url, path, sizeof(path));
	int stream = stream_of_path(path);
	// PLAY of the video stream only marks it; registration happens on the audio PLAY, and both
	// marks are needed to reach PLAYING.
	if (stream == 0) {
		c->playing[0] = 1;
		reply_ok_session(c);
		return;
	}
	if (stream != 1) {
		blog(LOG_ERROR, "invalid service (path=%s)\n", escaped_text(path).c_str());
		rtsp_reply_error(c, 503);
		return;
	}
	if (c->state != RTSP_STATE_SETUP && c->state != RTSP_STATE_PAUSED) {
		rtsp_reply_error(c, 455);
		return;
	}
	// Clients that are not ENet register at once; an ENet client registers now if every UDP stream
	// is already ready, otherwise the hole-punching thread does it later.
	if (c->kind != RTSP_KIND_ENET) {
		if (rtsp_client_register(c) < 0) {
			blog(LOG_ERROR, "cannot register encoder client.\n");
			rtsp_reply_error(c, 500);
			return;
		}
	} else if (!rtsp_client_try_register(c) && !punch_thread_start(c)) {
		blog(LOG_ERROR, "start punching hole thread failed.\n");
		rtsp_reply_error(c, 500);
		return;
	}
	c->playing[1] = 1;
	reply_ok_session(c);
}

void rtsp_cmd_describe(struct rtsp_client *c, const char *url)
{
	if (!c->sdp_len) {
		rtsp_reply_error(c, 500);
		return;
	}
	rtsp_reply_header(c, 200);
	// The SDP itself is not written here: rtsp_handle_command puts it into body, which is sent
	// after this header.
	rtsp_printf(c, "Content-Base: %s/\r\n", url);
	rtsp_printf(c, "Content-Type: application/sdp\r\n");
	rtsp_printf(c, "Content-Length: %d\r\n", (int)c->sdp_len);
	rtsp_printf(c, "\r\n");
}

void rtsp_cmd_options(struct rtsp_client *c)
{
	rtsp_printf(c, "RTSP/1.0 %d %s\r\n", 200, "OK");
	rtsp_printf(c, "CSeq: %d\r\n", (int)c->cseq);
	rtsp_printf(c, "Public: %s\r\n", "OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY");
	rtsp_printf(c, "\r\n");
}

/* "RTCP" feedback interleaved by the client: only logged. */
void rtsp_tcp_feedback(const uint8_t *b, size_t n)
{
	// The caller passes at least 8 bytes: byte 1 names the stream, bytes 2-3 the length, and byte
	// 4 holds the version (top two bits) and the count (low five).
	blog(LOG_INFO,
	     "TCP feedback for stream %d received (%d bytes): ver=%d; sc=%d; pt=%d; length=%d\n", b[1],
	     (b[2] << 8) | b[3], b[4] >> 6, b[4] & 0x1F, b[5], (b[6] << 8) | b[7]);
	char hex[16 * 3 + 1] = "";
	// At most 16 bytes are shown, three characters each plus the terminator, which fills hex's 49
	// bytes exactly.
	for (size_t i = 0; i < n && i < 16; i++)
		snprintf(hex + i * 3, 4, "%2.2x ", b[i]);
	blog(LOG_INFO, "HEX: %s\n", hex);
}

/* Reads the number after `key` when the line starts with it. */
bool sdp_number(const char *line, size_t n, const char *key, long long *value)
{
	size_t k = strlen(key);
	// The key must open the line; a key without digits still returns true with the value 0, and
	// "a=x-nv-video[0].maxFPS: 60" gives 60 after the skipped spaces. Digits stop being read once
	// the value reaches 1000000000.
	if (n < k || memcmp(line, key, k) != 0)
		return false;
	long long v = 0;
	size_t i = k;
	while (i < n && (line[i] == ' ' || line[i] == '\t'))
		i++;
	bool digits = false;
	while (i < n && line[i] >= '0' && line[i] <= '9' && v < 1000000000LL) {
		v = v * 10 + (line[i] - '0');
		digits = true;
		i++;
	}
	*value = digits ? v : 0;
	return true;
}

int rtsp_parse_client_sdp(struct rtsp_client *c, const uint8_t *bytes, size_t n)
{
	struct rtsp_viewport wish;
	// The encoder is told only when the SDP gives a usable viewport; the result is 0 in every
	// case.
	if (rtsp_read_client_sdp(c, bytes, n, &wish))
		notify_rtsp_viewport_change(wish.width, wish.height, wish.fps, wish.prefer_hevc);
	return 0;
}

/* The request for the log, with every Authorization value hidden. */
void log_request(const char *request, size_t n)
{
	struct dstr text = {};
	size_t pos = 0;
	while (pos < n) {
		size_t end = pos;
		while (end < n && request[end] != '\n')
			end++;
		size_t line_end = end < n ? end + 1 : end;
		// The header name is matched ignoring case, and its whole line, newline included, is
		// replaced with one fixed line.
		if (end - pos >= 14 && strncasecmp(request + pos, "Authorization:", 14) == 0)
			dstr_cat(&text, "Authorization: <redacted>\r\n");
		else
			dstr_ncat(&text, request + pos, line_end - pos);
		pos = line_end;
	}
	char *escaped = (char *)bmalloc(4 * text.len + 1);
	blog(LOG_INFO, "rtsp_handle_command %s",
	     str_escape_controls(escaped, 4 * text.len + 1, text.array, text.len));
	bfree(escaped);
	dstr_free(&text);
}

/* Looks the Authorization value up; true when it names a paired client. */
bool check_authorization(struct rtsp_client *c, const char *value, size_t n)
{
	struct paired_host entry;
	char uuid[sizeof(entry.uuid)];
	// An empty value, or one too long for the uuid buffer with its terminator, is refused without
	// a lookup.
	if (n == 0 || n >= sizeof(uuid))
		return false;
	memcpy(uuid, value, n);
	uuid[n] = '\0';
	memset(&entry, 0, sizeof(entry));
	if (paired_host_find(uuid, &entry) <= 0)
		return false;
	c->membership = entry.membership;
	/* It can confirm a guest, never make a guest's client the owner's. */
	if (entry.duration >= 0)
		c->time_limited = true;
	return true;
}

} // namespace

bool rtsp_read_client_sdp(struct rtsp_client *c, const uint8_t *bytes, size_t n,
			  struct rtsp_viewport *out)
{
	const char *text = (const char *)bytes;
	long long width = 0, height = 0, v;
	int fps = 30;
	size_t pos = 0;
	while (pos < n) {
		size_t end = pos;
		// Lines end at CR or LF; a "\r\n" pair leaves an empty line between them, which matches no
		// key.
		while (end < n && text[end] != '\r' && text[end] != '\n')
			end++;
		const char *line = text + pos;
		size_t len = end - pos;
		if (sdp_number(line, len, "a=x-nv-video[0].clientViewportWd:", &v))
			width = v;
		else if (sdp_number(line, len, "a=x-nv-video[0].clientViewportHt:", &v))
			height = v;
		else if (sdp_number(line, len, "a=x-nv-video[0].maxFPS:", &v)) {
			// A maxFPS of 59 or more means 60; any other value leaves the default of 30.
			if (v >= 59)
				fps = 60;
		} else if (sdp_number(line, len, "a=x-nv-clientSupportHevc:", &v)) {
			if (v >= 1)
				c->client_hevc = 1;
		}
		pos = end + 1;
	}
	if (width < 1 || height < 1)
		return false;
	if (width > 8192 || height > 8192) {
		blog(LOG_WARNING, "rtsp: viewport %lldx%lld ignored", width, height);
		return false;
	}
	// With membership 0, any area above 1920 x 1080 = 2073600 becomes exactly 1920x1080: 2560x1440
	// and 1920x1200 both end as 1920x1080, whatever their aspect.
	if (c->membership == 0 && (int64_t)width * (int64_t)height > 2073600) {
		width = 1920;
		height = 1080;
	}
	out->width = (int)width;
	out->height = (int)height;
	out->fps = fps;
	out->prefer_hevc = c->client_hevc != 0;
	return true;
}

static struct rtsp_client *client_new_enet(uint32_t kind, struct _ENetPeer *peer, uint8_t channel)
{
	struct rtsp_client *c = client_new(kind);
	if (!c)
		return nullptr;
	c->peer = peer;
	c->channel = channel;
	// An ENet client sends video and audio from the same peer address until rtsp_client_use_tunnel
	// replaces them.
	enet_server_peer_address(peer, &c->video_addr);
	c->audio_addr = c->video_addr;
	return c;
}

struct rtsp_client *rtsp_client_new(struct _ENetPeer *peer, uint8_t channel)
{
	return client_new_enet(RTSP_KIND_ENET, peer, channel);
}

struct rtsp_client *rtsp_client_new_enet_stream(struct _ENetPeer *peer, uint8_t channel)
{
	return client_new_enet(RTSP_KIND_STREAM, peer, channel);
}

struct rtsp_client *rtsp_client_new_nice(struct _GIOStream *stream)
{
	struct rtsp_client *c = client_new(RTSP_KIND_STREAM);
	if (c)
		c->stream = stream;
	return c;
}

struct rtsp_client *rtsp_client_new_tcp(struct _GSocketConnection *connection,
					const struct sockaddr *remote, socklen_t remote_len)
{
	struct rtsp_client *c = client_new(RTSP_KIND_TCP);
	if (!c)
		return nullptr;
	c->stream = connection;
	if (remote && remote_len > 0) {
		// At most sizeof(video_addr) bytes of the remote address are copied.
		size_t n = remote_len < sizeof(c->video_addr) ? remote_len : sizeof(c->video_addr);
		memcpy(&c->video_addr, remote, n);
		c->audio_addr = c->video_addr;
	}
	return c;
}

void rtsp_client_set_player(struct rtsp_client *client, uint32_t player)
{
	client->player = player;
}

void rtsp_client_follow_session(struct rtsp_client *c, const struct client_session *session,
				bool created)
{
	// The player is always taken over; the paired host's membership is read only for a newly
	// created paired session that has a uniqueid.
	c->player = session->player;
	if (session->time_limited)
		c->time_limited = true;
	if (!created || !session->paired || !session->uniqueid[0])
		return;
	struct paired_host entry;
	memset(&entry, 0, sizeof(entry));
	if (paired_host_find(session->uniqueid, &entry) <= 0)
		return;
	c->membership = entry.membership;
	if (entry.duration >= 0)
		c->time_limited = true;
}

void rtsp_client_use_tunnel(struct rtsp_client *c)
{
	c->over_sip = true;
	// Only ENet clients take the tunnel's peer addresses, from the same slots 2 and 3 that
	// rtp_socket_for_stream uses.
	if (c->kind != RTSP_KIND_ENET)
		return;
	tunnel_socket_get_peer_address(2, &c->video_addr);
	tunnel_socket_get_peer_address(3, &c->audio_addr);
}

int rtsp_handle_command(struct rtsp_client *c, const uint8_t *bytes, size_t n)
{
	// Each command starts with an empty reply, so a reply that was not flushed is lost.
	c->reply_len = 0;
	c->reply[0] = '\0';
	if (n == 0)
		return 0;
	// A message starting with '$' is interleaved binary data and one starting with 'v' is the
	// client's SDP; neither gets a reply.
	if (bytes[0] == '$') {
		if (n >= 8)
			rtsp_tcp_feedback(bytes, n);
		return 0;
	}
	if (bytes[0] == 'v')
		return rtsp_parse_client_sdp(c, bytes, n);
	// At most 4094 bytes go into the zeroed 4096-byte buffer, so at least two zero bytes always
	// follow the text.
	if (n > 4094) {
		rtsp_reply_error(c, 400);
		return -1;
	}
	char request[4096];
	memset(request, 0, sizeof(request));
	memcpy(request, bytes, n);
	log_request(request, n);

	struct rtsp_request_line line;
	const char *p = rtsp_parse_request_line(request, &line);
	if (strcmp(line.protocol, "RTSP/1.0") != 0) {
		rtsp_reply_error(c, 505);
		return -1;
	}
	struct rtsp_request_header h;
	memset(&h, 0, sizeof(h));
	// An ENet client is authorized by its transport; any other client needs an Authorization
	// header that names a paired client.
	bool authorized = c->kind == RTSP_KIND_ENET;
	const char *end = request + n;
	while (p < end) {
		while (p < end && (*p == '\r' || *p == '\n'))
			p++;
		const char *line_end = p;
		while (line_end < end && *line_end != '\r' && *line_end != '\n')
			line_end++;
		size_t len = (size_t)(line_end - p);
		if (len) {
			rtsp_parse_header_line(&h, p, len);
			size_t value_len;
			const char *value = rtsp_authorization_value(p, len, &value_len);
			if (value && check_authorization(c, value, value_len))
				authorized = true;
		}
		p = line_end;
	}
	// cseq is stored before the authorization check, so even the 401 reply echoes the request's
	// number.
	c->cseq = h.cseq;
	if (!authorized) {
		rtsp_reply_error(c, 401);
		return -1;
	}

	if (strcmp(line.method, "DESCRIBE") == 0) {
		rtsp_cmd_describe(c, line.url);
		// The SDP goes into body only when it exists; rtsp_client_flush sends it after the header.
		if (c->sdp_len) {
			memcpy(c->body, c->sdp, c->sdp_len);
			c->body_len = c->sdp_len;
		}
	} else if (strcmp(line.method, "OPTIONS") == 0) {
		rtsp_cmd_options(c);
	} else if (strcmp(line.method, "SETUP") == 0) {
		rtsp_cmd_setup(c, line.url, &h);
	} else if (strcmp(line.method, "PLAY") == 0) {
		rtsp_cmd_play(c, line.url, &h);
	} else if (strcmp(line.method, "PAUSE") == 0) {
		if (!session_matches(c, &h)) {
			rtsp_reply_error(c, 454);
		} else if (c->state == RTSP_STATE_PLAYING) {
			c->state = RTSP_STATE_PAUSED;
			reply_ok_session(c);
		} else {
			rtsp_reply_error(c, 455);
		}
	} else if (strcmp(line.method, "TEARDOWN") == 0) {
		if (!session_matches(c, &h)) {
			rtsp_reply_error(c, 454);
		} else {
			c->state = RTSP_STATE_CLOSED;
			reply_ok_session(c);
		}
	} else if (strcmp(line.method, "ANNOUNCE") == 0) {
		rtsp_reply_header(c, 200);
		rtsp_printf(c, "\r\n");
	} else {
		rtsp_reply_error(c, 405);
	}

	// Once both streams have had a PLAY, every command that leaves the client open sets it to
	// PLAYING and sends the client count status.
	if (c->state != RTSP_STATE_CLOSED && c->playing[0] && c->playing[1]) {
		c->state = RTSP_STATE_PLAYING;
		rtsp_send_client_count_status();
	}
	return 0;
}

void rtsp_client_flush(struct rtsp_client *c)
{
	if (c->reply_len)
		rtsp_client_write_reply(c, (const uint8_t *)c->reply, c->reply_len);
	// The reply goes out first, then the body; all three are emptied afterwards.
	if (c->body_len)
		rtsp_client_write_reply(c, (const uint8_t *)c->body, c->body_len);
	c->reply_len = 0;
	c->reply[0] = '\0';
	c->body_len = 0;
}

int rtsp_client_close(struct rtsp_client *c)
{
	int played = 0;
	pthread_mutex_lock(&list.mutex);
	if (c->play_start) {
		// Play time is counted in whole seconds: 90.5 s gives 90. The reset keeps a second close
		// from counting again.
		played = (int)((os_gettime_ns() - (uint64_t)c->play_start) / 1000000000ULL);
		c->play_start = 0;
	}
	uint32_t player = c->player;
	/* The list's reference goes with the entry; a sender's temporary
	 * reference is never taken for it. */
	bool was_registered = list_remove(c);
	// The list's reference is dropped here, under the same lock as the removal; client_unref below
	// drops the caller's own, and the count notice follows once every lock is released.
	if (was_registered)
		c->refcount--;
	pthread_mutex_unlock(&list.mutex);
	client_unref(c, nullptr);
	if (was_registered)
		notify_rtsp_client_count(player, -1);
	return played;
}

bool rtsp_client_is_closed(struct rtsp_client *c)
{
	return c->state == RTSP_STATE_CLOSED;
}

bool rtsp_client_has_error(struct rtsp_client *c)
{
	return c->error.load() != 0;
}

/* Copies a pending text out and empties it; the bytes copied. */
static uint32_t take_text(char *text, uint32_t *len, uint8_t *out, uint32_t cap)
{
	// Text beyond cap is not copied and is lost, because the whole pending text is emptied.
	uint32_t n = *len < cap ? *len : cap;
	memcpy(out, text, n);
	*len = 0;
	text[0] = '\0';
	return n;
}

uint32_t rtsp_client_take_reply(struct rtsp_client *c, uint8_t *out, uint32_t cap)
{
	return take_text(c->reply, &c->reply_len, out, cap);
}

uint32_t rtsp_client_take_body(struct rtsp_client *c, uint8_t *out, uint32_t cap)
{
	return take_text(c->body, &c->body_len, out, cap);
}

int rtsp_client_register(struct rtsp_client *c)
{
	int result = -1;
	bool added = false;
	pthread_mutex_lock(&list.mutex);
	// A client at refcount 0 is being finished and is not added; an already registered one returns
	// its count, and a full list returns -1.
	if (c->refcount > 0) {
		if (c->registered) {
			result = c->refcount;
		} else if (list.count < RTSP_MAX_CLIENTS) {
			list.clients[list.count] = c;
			__atomic_store_n(&list.count, list.count + 1, __ATOMIC_RELAXED);
			c->registered = true;
			result = ++c->refcount;
			added = true;
		}
	}
	pthread_mutex_unlock(&list.mutex);
	if (added)
		notify_rtsp_client_count(c->player, +1);
	return result;
}

bool rtsp_client_try_register(struct rtsp_client *c)
{
	// Only the first udp_streams streams, at most two, are checked; a client without UDP streams
	// registers at once. The result of rtsp_client_register is not looked at.
	for (uint32_t i = 0; i < c->udp_streams && i < 2; i++)
		if (!__atomic_load_n(&c->media[i].ready, __ATOMIC_ACQUIRE))
			return false;
	rtsp_client_register(c);
	return true;
}

void rtsp_client_ref(struct rtsp_client *c)
{
	pthread_mutex_lock(&list.mutex);
	c->refcount++;
	pthread_mutex_unlock(&list.mutex);
}

int rtsp_client_release(struct rtsp_client *c)
{
	return client_unref(c, nullptr);
}

bool rtsp_client_is_live(struct rtsp_client *c)
{
	pthread_mutex_lock(&list.mutex);
	bool live = c->refcount > 0;
	pthread_mutex_unlock(&list.mutex);
	return live;
}

uint32_t rtsp_client_count_get(void)
{
	return __atomic_load_n(&list.count, __ATOMIC_RELAXED);
}

void rtsp_set_hevc_enabled(bool enabled)
{
	hevc_enabled = enabled;
}

int rtsp_client_snapshot(struct rtsp_client **out, bool (*match)(struct rtsp_client *, void *),
			 void *arg)
{
	int n = 0;
	pthread_mutex_lock(&list.mutex);
	// Each matching live client gets one extra reference, which rtsp_client_snapshot_release gives
	// back; clients already at 0 are skipped.
	for (uint32_t i = 0; i < list.count && n < RTSP_MAX_CLIENTS; i++) {
		struct rtsp_client *c = list.clients[i];
		if (c->refcount <= 0 || (match && !match(c, arg)))
			continue;
		c->refcount++;
		out[n++] = c;
	}
	pthread_mutex_unlock(&list.mutex);
	return n;
}

void rtsp_client_snapshot_release(struct rtsp_client **clients, int count)
{
	for (int i = 0; i < count; i++) {
		// The player is read before the reference is dropped, because dropping it can free the
		// client.
		uint32_t player = clients[i]->player;
		bool left = false;
		client_unref(clients[i], &left);
		if (left)
			notify_rtsp_client_count(player, -1);
	}
}

void notify_rtsp_client_count(uint32_t player, int delta)
{
	// The count is read after the change, then pushed to the current output, if there is one, and
	// to the server message.
	uint32_t count = rtsp_client_count_get();
	obs_output_t *output = rtsp_output_get_current();
	if (output) {
		obs_data_t *settings = obs_data_create();
		obs_data_set_int(settings, "rtsp_client_count", count);
		obs_data_set_bool(settings, "rtsp_client_count_changed", true);
		settings_push_output(output, settings);
		obs_data_release(settings);
	}
	server_message_set_client_count(count, player, delta);
	blog(LOG_INFO, "rtsp_client_count changed %d", (int)count);
}

void notify_rtsp_viewport_change(int width, int height, int fps, bool prefer_hevc)
{
	obs_output_t *output = rtsp_output_get_current();
	// Without a current output, the viewport change is dropped.
	if (!output)
		return;
	obs_data_t *settings = obs_data_create();
	obs_data_set_bool(settings, "encoder_should_update", true);
	obs_data_set_bool(settings, "encoder_prefer_hevc", prefer_hevc);
	obs_data_set_int(settings, "viewport_width", width);
	obs_data_set_int(settings, "viewport_height", height);
	obs_data_set_int(settings, "viewport_fps", fps);
	settings_push_output(output, settings);
	obs_data_release(settings);
	blog(LOG_INFO, "notify_rtsp_viewport_change  %d %d %d prefer_hevc %d", width, height, fps,
	     prefer_hevc);
}
