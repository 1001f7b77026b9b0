/* Filled by the streaming work; until then no RTSP client is made. */
#include "rtsp_client.h"

#include <obs-module.h>

struct rtsp_client *rtsp_client_new(struct _ENetPeer *, uint8_t)
{
	blog(LOG_DEBUG, "rtsp client: not built yet");
	return nullptr;
}

struct rtsp_client *rtsp_client_new_enet_stream(struct _ENetPeer *, uint8_t)
{
	return nullptr;
}

struct rtsp_client *rtsp_client_new_nice(struct _GIOStream *)
{
	return nullptr;
}

struct rtsp_client *rtsp_client_new_tcp(struct _GSocketConnection *, const struct sockaddr *,
					socklen_t)
{
	return nullptr;
}

void rtsp_client_set_player(struct rtsp_client *, uint32_t)
{
}

int rtsp_handle_command(struct rtsp_client *, const uint8_t *, size_t)
{
	return 0;
}

void rtsp_client_flush(struct rtsp_client *)
{
}

int rtsp_client_close(struct rtsp_client *)
{
	return 0;
}

bool rtsp_client_is_closed(struct rtsp_client *)
{
	return true;
}

bool rtsp_client_has_error(struct rtsp_client *)
{
	return false;
}

uint32_t rtsp_client_take_reply(struct rtsp_client *, uint8_t *, uint32_t)
{
	return 0;
}

uint32_t rtsp_client_take_body(struct rtsp_client *, uint8_t *, uint32_t)
{
	return 0;
}

int rtsp_client_register(struct rtsp_client *)
{
	return -1;
}

bool rtsp_client_try_register(struct rtsp_client *)
{
	return false;
}

void rtsp_client_ref(struct rtsp_client *)
{
}

int rtsp_client_release(struct rtsp_client *)
{
	return 0;
}

bool rtsp_client_is_live(struct rtsp_client *)
{
	return false;
}

uint32_t rtsp_client_count_get(void)
{
	return 0;
}
