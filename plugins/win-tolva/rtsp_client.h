/* One RTSP client of any carrier, reference-counted, and the RTSP requests. */
#pragma once

#include "udp_batch.h"

#include <pthread.h>

#include <atomic>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

struct _ENetPeer;
struct client_session;
struct _GSocket;
struct _GSocketConnection;
struct _GIOStream;
struct AVFormatContext;
struct AVStream;
struct AVCodecContext;
struct AVIOContext;

#define RTSP_CLIENT_BUFFER 8192
#define RTSP_CLIENT_QUEUE 65536
#define RTSP_CLIENT_SDP 4096
#define RTSP_MAX_CLIENTS 2

enum rtsp_client_kind {
	RTSP_KIND_ENET = 0,    /* ENet peer of connect type 1 */
	RTSP_KIND_TCP = 1,     /* framed TCP connection */
	RTSP_KIND_STREAM = 16, /* ENet peer of connect type 5, or an ICE stream */
};

enum rtsp_client_state {
	RTSP_STATE_NEW = 0,
	RTSP_STATE_SETUP = 1,
	RTSP_STATE_PLAYING = 2,
	RTSP_STATE_PAUSED = 3,
	RTSP_STATE_CLOSED = 4,
};

/* RTP packets of one encoded packet as the muxer wrote them, each preceded
 * by its length as a u32 big-endian. */
struct rtp_run {
	uint8_t *data;
	size_t len;
	size_t cap;
};

/* Stream 0 video, stream 1 audio. */
struct rtsp_media_stream {
	uint32_t lower_transport; /* 0 RTP over UDP, 1 interleaved */
	struct AVFormatContext *muxer;
	struct AVStream *muxer_stream;
	struct AVCodecContext *codec_ctx;
	struct AVIOContext *muxer_io;
	bool muxer_started; /* header written: the trailer frees the muxer's state */
	struct rtp_run run;
	struct _GSocket *udp_socket;
	uint16_t server_port;
	uint16_t client_port;
	uint16_t client_rtcp_port;
	volatile uint8_t ready; /* hole punched */
	struct udp_batch batch;	/* a frame's datagrams on UDP */
};

struct rtsp_client {
	struct _ENetPeer *peer;
	uint8_t channel;
	struct sockaddr_storage video_addr;
	struct sockaddr_storage audio_addr;
	uint32_t kind;
	void *stream; /* GSocketConnection (kind 1) or GIOStream (kind 16 without peer) */
	uint32_t player;
	uint32_t membership;
	/* A guest's client (plugin guest_view): its carrier's session, or an
	 * Authorization it sent, is time-limited. Never cleared. */
	std::atomic<bool> time_limited;
	/* The guest view's opening its video started under; 0 while it waits
	 * for a key frame. The send thread's. */
	int64_t guest_view_since;
	std::atomic<uint32_t> error;
	uint8_t playing[2];
	std::atomic<uint32_t> state;
	pthread_t punch_thread;
	bool punch_started; /* punch_thread exists and is not joined yet */
	volatile long punch_running;
	bool over_sip; /* may use the remote player's tunnel slots 2 and 3 */
	bool registered; /* in the client list; guarded by the list mutex */

	char request[RTSP_CLIENT_BUFFER];
	uint32_t request_len;
	char reply[RTSP_CLIENT_BUFFER];
	uint32_t reply_len;
	char body[RTSP_CLIENT_BUFFER];
	uint32_t body_len;

	uint8_t queue[RTSP_CLIENT_QUEUE];
	uint32_t queue_read;
	uint32_t queue_write;

	char sdp[RTSP_CLIENT_SDP];
	uint32_t sdp_len;
	uint32_t frame_index;
	uint32_t packet_index;
	std::atomic<int64_t> play_start; /* ns of os_gettime_ns, 0 before */
	uint8_t client_hevc;
	uint8_t hevc;
	uint32_t cseq;
	char *session_id;
	struct rtsp_media_stream media[2];
	uint32_t max_packet_size;
	int32_t refcount; /* guarded by the list mutex */
	uint32_t udp_streams;
};

/* ENet peer of connect type 1. */
struct rtsp_client *rtsp_client_new(struct _ENetPeer *peer, uint8_t channel);
/* ENet peer of connect type 5: RTSP and control on one peer. */
struct rtsp_client *rtsp_client_new_enet_stream(struct _ENetPeer *peer, uint8_t channel);
/* The stream of an ICE-stream server instance. */
struct rtsp_client *rtsp_client_new_nice(struct _GIOStream *stream);
struct rtsp_client *rtsp_client_new_tcp(struct _GSocketConnection *connection,
					const struct sockaddr *remote, socklen_t remote_len);
void rtsp_client_set_player(struct rtsp_client *client, uint32_t player);
/* The carriers call this when they make the client, and before each of its
 * requests: the client is its carrier's session's player, and a client of a
 * time-limited session is a guest's client (plugin guest_view) whatever its
 * requests carry. At creation it also takes the membership of the session's
 * entry. */
void rtsp_client_follow_session(struct rtsp_client *client, const struct client_session *session,
				bool created);
/* The carriers of the first remote player (over SIP) call this right after
 * creation: only such a client sends its UDP media through tunnel slots 2
 * and 3, and an ENet client of connect type 1 takes its media addresses from
 * those slots. Clients of the local servers never touch the slots. */
void rtsp_client_use_tunnel(struct rtsp_client *client);

/* 0, or -1 after a 400, 401 or 505 reply. */
int rtsp_handle_command(struct rtsp_client *client, const uint8_t *bytes, size_t length);
void rtsp_client_flush(struct rtsp_client *client);
/* The carrier's end of a client; the seconds played. */
int rtsp_client_close(struct rtsp_client *client);
bool rtsp_client_is_closed(struct rtsp_client *client);
/* A media write failed; the carrier ends the client. */
bool rtsp_client_has_error(struct rtsp_client *client);
/* Copy the pending reply (or body) into `out` (up to `cap` bytes) and empty
 * it; the bytes copied. For carriers that write replies themselves. */
uint32_t rtsp_client_take_reply(struct rtsp_client *client, uint8_t *out, uint32_t cap);
uint32_t rtsp_client_take_body(struct rtsp_client *client, uint8_t *out, uint32_t cap);
/* The client's reference count after registration, or -1 when the list is
 * full or the client is ending. Registering a registered client changes
 * nothing. */
int rtsp_client_register(struct rtsp_client *client);
bool rtsp_client_try_register(struct rtsp_client *client);
void rtsp_client_ref(struct rtsp_client *client);
int rtsp_client_release(struct rtsp_client *client);
bool rtsp_client_is_live(struct rtsp_client *client);
uint32_t rtsp_client_count_get(void);
void rtsp_set_hevc_enabled(bool enabled);

/* Takes a reference to every registered live client (at most
 * RTSP_MAX_CLIENTS) for which `match` answers true (NULL: all); the count. */
int rtsp_client_snapshot(struct rtsp_client **out, bool (*match)(struct rtsp_client *, void *),
			 void *arg);
/* Releases what rtsp_client_snapshot took; tells the host application when
 * the registered count changed. */
void rtsp_client_snapshot_release(struct rtsp_client **clients, int count);

struct rtsp_viewport {
	int width;
	int height;
	int fps;
	bool prefer_hevc;
};
/* Reads the client's own SDP lines (a text starting with "v"): true with the
 * viewport wish to pass on, false when the text asks for none. */
bool rtsp_read_client_sdp(struct rtsp_client *client, const uint8_t *bytes, size_t length,
			  struct rtsp_viewport *out);

void notify_rtsp_client_count(uint32_t player, int delta);
void notify_rtsp_viewport_change(int width, int height, int fps, bool prefer_hevc);
