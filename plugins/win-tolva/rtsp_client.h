/* One RTSP client of any carrier, reference-counted, and the RTSP requests. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

struct _ENetPeer;
struct _GSocketConnection;
struct _GIOStream;
struct rtsp_client;

/* ENet peer of connect type 1. */
struct rtsp_client *rtsp_client_new(struct _ENetPeer *peer, uint8_t channel);
/* ENet peer of connect type 5: RTSP and control on one peer. */
struct rtsp_client *rtsp_client_new_enet_stream(struct _ENetPeer *peer, uint8_t channel);
/* The stream of an ICE-stream server instance. */
struct rtsp_client *rtsp_client_new_nice(struct _GIOStream *stream);
struct rtsp_client *rtsp_client_new_tcp(struct _GSocketConnection *connection,
					const struct sockaddr *remote, socklen_t remote_len);
void rtsp_client_set_player(struct rtsp_client *client, uint32_t player);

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
int rtsp_client_register(struct rtsp_client *client);
bool rtsp_client_try_register(struct rtsp_client *client);
void rtsp_client_ref(struct rtsp_client *client);
int rtsp_client_release(struct rtsp_client *client);
bool rtsp_client_is_live(struct rtsp_client *client);
uint32_t rtsp_client_count_get(void);
