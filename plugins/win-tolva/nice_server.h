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
/* Stops both instances: the begin asks them to stop (each writes what its
 * stream is owed, within 2 s), the end waits for them; other servers can
 * be stopped between the two. nice_server_stop does both. */
void nice_server_stop_begin(void);
void nice_server_stop_end(void);
void nice_server_stop(void);
/* The instance's context, on which a reliable ICE agent is to run; NULL for
 * players other than 0 and 1. */
struct _GMainContext *nice_server_get_context(uint32_t player);
/* 1 when the instance takes the stream; 0 when it does not (no stream, no
 * such player, or the player already has a stream). */
int nice_server_accept_stream(struct _GIOStream *stream, uint32_t player);
bool nice_server_is_connected(uint32_t player);
/* Queues one frame on the stream's own outgoing queue, from any thread
 * but the instance's own, and never waits for the peer: the payload bytes
 * (a payload of 65535 bytes or more is cut to 65532), or -1 when the stream
 * is not served, the frame does not fit, or the queue is full (the stream
 * then ends). */
int nice_server_send(struct _GIOStream *stream, const uint8_t *bytes, uint32_t length,
		     uint8_t frame_type);
/* Queues an interleaved media frame (type 5): dropped for a peer that does
 * not keep up (still the payload bytes: as on a lossy link). */
int nice_server_send_media(struct _GIOStream *stream, const uint8_t *bytes, uint32_t length);
/* Lets the stream go from the player's instance: the instance tears it down
 * in its own thread if it still serves it (its senders fail), and this
 * returns once no operation of the instance is in flight on it. After that
 * the instance never touches the stream, so its call may end it from any
 * thread. Called from any thread but the instance's own. */
void nice_server_release_stream(struct _GIOStream *stream, uint32_t player);
