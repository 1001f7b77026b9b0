/* Host-to-client notices ("@" frames) queued per RTSP client and sent one
 * after each audio packet. */
#pragma once

#include "rtsp_client.h"

#define SERVER_MESSAGE_MAX 8192

/* To the clients of every player but `player` (-1 excludes nobody), or to
 * those of `player`: 0, or -1 when the payload is 8192 bytes or more. */
int rtsp_send_message_to_others(int channel, const uint8_t *bytes, size_t length, int player);
int rtsp_send_message_to_player(int channel, const uint8_t *bytes, size_t length, int player);
void rtsp_client_queue_message(struct rtsp_client *client, const uint8_t *frame, size_t length);
/* Takes the oldest queued frame into `out` (SERVER_MESSAGE_MAX + 4 bytes);
 * its length, 0 when none. */
size_t rtsp_client_take_message(struct rtsp_client *client, uint8_t *out);
/* Sends the pending client-count status to every client. */
void rtsp_send_client_count_status(void);
/* Prepares the client-count status and marks it pending. */
void server_message_set_client_count(uint32_t count, uint32_t player, int delta);
