/* The RTP media path: packets of the send thread to every RTSP client. */
#pragma once

#include <obs-module.h>

int rtsp_feed_packet(const char *name, int stream_index, struct encoder_packet *packet);

#include <stdint.h>

/* Queue a server message on a channel for the clients of every player but
 * `player` (-1 excludes nobody) or of `player` only; -1 for 8192 bytes or
 * more. */
int rtsp_send_message_to_others(uint32_t channel, const uint8_t *bytes, uint32_t length,
				int32_t player);
int rtsp_send_message_to_player(uint32_t channel, const uint8_t *bytes, uint32_t length,
				int32_t player);
