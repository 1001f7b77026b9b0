/* The RTP media path: packets of the send thread to every RTSP client. */
#pragma once

#include "rtsp_client.h"

#include <obs-module.h>

/* Every encoded packet of the send thread: "video-encoder" with stream 0,
 * "audio-encoder" with stream 1. Answers 0. */
int rtsp_feed_packet(const char *name, int stream_index, struct encoder_packet *packet);

/* An output context of FFmpeg's "rtp" format without streams, or NULL. */
struct AVFormatContext *rtp_context_new(void);
/* From SETUP: the stream's RTP muxer (and its UDP port); 0 or -1. */
int rtsp_stream_setup(struct rtsp_client *client, int stream, int codec_id);
/* Frees the stream's muxer and codec context (the UDP port stays). */
void rtsp_stream_free(struct rtsp_client *client, int stream);

int rtp_write_packet(const char *name, struct rtsp_client *client, int stream,
		     const struct encoder_packet *packet);
/* Walk a run of length-prefixed RTP packets: to the client's UDP port, or as
 * interleaved frames on its carrier. The bytes walked, or -1. */
int rtp_send_udp(struct rtsp_client *client, int stream, const uint8_t *run, size_t length);
int rtsp_send_nv_video(struct rtsp_client *client, int stream, const uint8_t *run, size_t length);

/* Through the client's carrier: the length written, or -1. */
int rtsp_client_write(struct rtsp_client *client, const uint8_t *bytes, size_t length, int channel);
/* Interleaved media: on a framed carrier it is dropped while the peer does
 * not keep up (still the length: as on a lossy link). */
int rtsp_client_write_media(struct rtsp_client *client, const uint8_t *bytes, size_t length,
			    int channel);
/* A reply to the client's request: it goes out also after a TEARDOWN, whose
 * own reply is the last thing the client hears. */
int rtsp_client_write_reply(struct rtsp_client *client, const uint8_t *bytes, size_t length);

/* Where rtsp_client_write goes instead of the carriers when a test sets it
 * (NULL restores the carriers). */
typedef int (*rtsp_carrier_write_fn)(struct rtsp_client *client, const uint8_t *bytes,
				     size_t length, int channel);
void rtsp_media_set_carrier_write(rtsp_carrier_write_fn write);
