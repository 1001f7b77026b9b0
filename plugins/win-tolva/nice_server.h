/* The ICE-stream servers, one per player: the players' protocols in
 * rfc4571_frame frames over a reliable ICE stream, each instance in a thread
 * with its own main context. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

struct _GIOStream;
struct _GMainContext;

#define NICE_SEND_BUFFER 65536
#define NICE_MAX_PAYLOAD 65532

int nice_server_start(void);
void nice_server_stop(void);
/* The instance's context, on which a reliable ICE agent is to run; NULL for
 * players other than 0 and 1. */
struct _GMainContext *nice_server_get_context(uint32_t player);
/* 1 when the instance takes the stream; 0 when it does not (no stream, no
 * such player, or the player already has a stream). */
int nice_server_accept_stream(struct _GIOStream *stream, uint32_t player);
bool nice_server_is_connected(uint32_t player);
/* Sends one frame from any thread but the instance's own and waits until it
 * is written: the payload bytes sent (a payload of 65535 bytes or more is
 * cut to 65532), or -1. */
int nice_server_send(struct _GIOStream *stream, const uint8_t *bytes, uint32_t length,
		     uint8_t frame_type);
/* Lets the stream go from the player's instance: the instance tears it down
 * in its own thread if it still serves it (its senders fail), and this
 * returns once no operation of the instance is in flight on it. After that
 * the instance never touches the stream, so its call may end it from any
 * thread. Called from any thread but the instance's own. */
void nice_server_release_stream(struct _GIOStream *stream, uint32_t player);
