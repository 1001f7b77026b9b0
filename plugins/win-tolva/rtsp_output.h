/* rtsp_output: the module's output, the switch for the whole network side. */
#pragma once

#include <obs-module.h>
#include <util/circlebuf.h>
#include <util/threading.h>

#include <pthread.h>
#include <stdint.h>

struct rtsp_stream {
	obs_output_t *output;
	pthread_mutex_t packet_mutex;
	struct circlebuf packet_queue; /* struct encoder_packet, oldest first */
	volatile bool servers_started;
	volatile bool active;
	volatile bool disconnected;
	pthread_t send_thread;
	int32_t max_shutdown_time_sec;
	os_sem_t *send_semaphore;
	/* Manual reset: a test of it never consumes the signal meant for the
	 * send thread; the send thread resets it when it ends. */
	os_event_t *stop_event;
	int64_t drop_threshold_usec;
	int64_t last_drop_dts_usec; /* the newest video packet the last drop pass judged */
	int32_t resume_priority;
	int64_t last_queued_dts_usec; /* the last video packet queued */
	uint64_t total_bytes_sent;
	int32_t dropped_frames;
	uint64_t capture_start_ns;
	uint64_t first_video_ns;
	uint64_t first_audio_ns;

	/* Bookkeeping of this build. */
	/* The outputs that take the encoders' packets to rtsp_output_data
	 * (encoder_feed.h); NULL in a record made without libobs' outputs. */
	struct encoder_feeds *feeds;
	bool mutex_initialized;
	/* The send thread exists and has not been joined yet. */
	volatile bool send_thread_joinable;
};

/* Registers the output type; called by obs_module_load. */
void rtsp_output_register(void);

/* The output of the live rtsp_stream, or NULL. */
obs_output_t *rtsp_output_get_current(void);

/* Steps 1 to 3 of create: the record with its settings, mutex and event, or
 * NULL. Does not touch the servers or the current output. */
struct rtsp_stream *rtsp_stream_new(obs_data_t *settings, obs_output_t *output);
/* Frees what rtsp_stream_new made, after joining a send thread still
 * joinable. */
void rtsp_stream_free(struct rtsp_stream *stream);

void *rtsp_output_create(obs_data_t *settings, obs_output_t *output);
void rtsp_output_destroy(void *data);
bool rtsp_output_start(void *data);
void rtsp_output_stop(void *data, uint64_t ts);
void rtsp_deactivate(struct rtsp_stream *stream);
void rtsp_output_update(void *data, obs_data_t *settings);
