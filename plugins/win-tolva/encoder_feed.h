/* Encoder feeds: how the encoders' packets reach the packet queue. libobs
 * interleaves the packets of an output that takes both audio and video, and
 * holds every video packet until audio with a later timestamp has come (tens
 * of milliseconds). So rtsp_output connects no encoder itself; two outputs of
 * their own each take one kind of its encoders and hand every packet to
 * rtsp_output_data as it leaves the encoder. */
#pragma once

#include <obs-module.h>

struct rtsp_stream;
struct encoder_feeds;

/* Registers the two feed output types; called by obs_module_load. */
void encoder_feed_register(void);

/* The feeds of a stream (created stopped), or NULL when libobs refuses. */
struct encoder_feeds *encoder_feeds_create(struct rtsp_stream *stream);
/* Gives the feeds the current encoders of `output` (its video encoder; its
 * audio encoders, track for track) and starts them: true when both started;
 * on false neither runs. */
bool encoder_feeds_start(struct encoder_feeds *feeds, obs_output_t *output);
/* Stops both feeds; packets already in flight may still arrive. NULL: nothing. */
void encoder_feeds_stop(struct encoder_feeds *feeds);
/* Stops and releases the feeds; no packet arrives afterwards. NULL: nothing. */
void encoder_feeds_destroy(struct encoder_feeds *feeds);
/* Video packets handed over since the last start (libobs' frame count of an
 * output that takes its encoders itself). */
int encoder_feeds_total_frames(void);
