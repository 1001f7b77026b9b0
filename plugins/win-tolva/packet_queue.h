/* The packet queue between the encoders and the send thread. */
#pragma once

#include "rtsp_output.h"

/* encoded_packet callback of rtsp_output; runs on the encoder threads. */
void rtsp_output_data(void *data, struct encoder_packet *packet);

/* Creates a fresh send semaphore and starts the send thread: 0, or -4 when
 * the thread cannot be created. A thread of an earlier run that ended on its
 * own is joined first. */
int send_thread_begin(struct rtsp_stream *stream);

/* Joins a send thread that has not been joined yet. */
void send_thread_join(struct rtsp_stream *stream);

/* Releases every queued packet. */
void queue_free_all(struct rtsp_stream *stream);

/* Hands one packet to the media path, counts its bytes and releases it. */
int send_packet(struct rtsp_stream *stream, struct encoder_packet *packet);

/* Where send_packet hands packets; the media path unless a test sets another
 * consumer (NULL restores the media path). */
typedef int (*packet_feed_fn)(const char *name, int stream_index, struct encoder_packet *packet);
void send_packet_set_feed(packet_feed_fn feed);
