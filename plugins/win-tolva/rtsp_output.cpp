/* rtsp_output: the output type, its record and its lifecycle. Create starts
 * every server, destroy stops them; start and stop begin and end the flow of
 * encoded packets. */
#include "rtsp_output.h"

#include "encoder_feed.h"
#include "enet_server.h"
#include "game_launch.h"
#include "nice_server.h"
#include "packet_queue.h"
#include "pad_front.h"
#include "http_session.h"
#include "module_entry.h"
#include "plugin_settings.h"
#include "process_cleanup.h"
#include "settings_push.h"
#include "tcp_server.h"
#include "ssc/tunnel_socket.h"

#include <glib-object.h>
#include <util/platform.h>

#include <atomic>

namespace {

std::atomic<obs_output_t *> current_output{nullptr};

const char *rtsp_output_get_name(void *)
{
	return obs_module_text("RtspOutput");
}

void rtsp_output_defaults(obs_data_t *settings)
{
	obs_data_set_default_int(settings, "drop_threshold_ms", 2000);
	obs_data_set_default_int(settings, "max_shutdown_time_sec", 5);
}

obs_properties_t *rtsp_output_properties(void *)
{
	obs_properties_t *props = obs_properties_create();
	obs_properties_add_int(props, "drop_threshold_ms",
			       obs_module_text("RTSPStream.DropThreshold"), 200, 10000, 100);
	return props;
}

/* libobs calls these also on an output whose create was refused. */
uint64_t rtsp_output_total_bytes(void *data)
{
	return data ? ((rtsp_stream *)data)->total_bytes_sent : 0;
}

int rtsp_output_dropped_frames(void *data)
{
	return data ? ((rtsp_stream *)data)->dropped_frames : 0;
}

void proc_kill_all_process(void *, calldata_t *cd)
{
	bool all_user = false;
	calldata_get_bool(cd, "all_user", &all_user);
	kill_all_process(all_user ? 4 : 0);
}

void proc_restart_process(void *, calldata_t *cd)
{
	kill_all_process(0);
	const char *hash_name = nullptr;
	if (calldata_get_string(cd, "hash_name", &hash_name) && hash_name)
		restart_process(hash_name);
}

/* Stops the servers the create started (also after a failed create). All
 * three are asked first and waited for after: what each owes its peers is
 * written at the same time, within one bound. */
void servers_stop(void)
{
	tunnel_socket_close_all();
	enet_server_stop_begin();
	tcp_server_stop_begin();
	nice_server_stop_begin();
	tcp_server_stop_end();
	nice_server_stop_end();
	/* Last: it frees the sessions and control slots every server used. */
	enet_server_stop_end();
}

} // namespace

obs_output_t *rtsp_output_get_current(void)
{
	return current_output.load();
}

struct rtsp_stream *rtsp_stream_new(obs_data_t *settings, obs_output_t *output)
{
	rtsp_stream *s = (rtsp_stream *)bzalloc(sizeof(rtsp_stream));
	s->output = output;
	s->drop_threshold_usec = obs_data_get_int(settings, "drop_threshold_ms") * 1000;
	s->max_shutdown_time_sec = (int32_t)obs_data_get_int(settings, "max_shutdown_time_sec");
	if (pthread_mutex_init(&s->packet_mutex, nullptr) != 0) {
		rtsp_stream_free(s);
		return nullptr;
	}
	s->mutex_initialized = true;
	if (os_event_init(&s->stop_event, OS_EVENT_TYPE_MANUAL) != 0) {
		rtsp_stream_free(s);
		return nullptr;
	}
	return s;
}

void rtsp_stream_free(struct rtsp_stream *s)
{
	encoder_feeds_destroy(s->feeds);
	send_thread_join(s);
	if (s->mutex_initialized)
		queue_free_all(s);
	if (s->stop_event)
		os_event_destroy(s->stop_event);
	if (s->send_semaphore)
		os_sem_destroy(s->send_semaphore);
	if (s->mutex_initialized)
		pthread_mutex_destroy(&s->packet_mutex);
	circlebuf_free(&s->packet_queue);
	bfree(s);
}

void *rtsp_output_create(obs_data_t *settings, obs_output_t *output)
{
	/* The servers live in static records: one live output at a time. */
	obs_output_t *expected = nullptr;
	if (!current_output.compare_exchange_strong(expected, output)) {
		blog(LOG_WARNING, "rtsp_output: an output is already live; refusing a second one");
		return nullptr;
	}

	rtsp_stream *s = rtsp_stream_new(settings, output);
	if (s) {
		s->feeds = encoder_feeds_create(s);
		if (!s->feeds) {
			blog(LOG_ERROR, "rtsp_output: cannot create the encoder feeds");
			rtsp_stream_free(s);
			s = nullptr;
		}
	}
	if (!s) {
		current_output.store(nullptr);
		servers_stop();
		return nullptr;
	}

	/* Declared here because stock libobs has no such output signal; a
	 * second declaration is refused harmlessly. */
	signal_handler_add(obs_output_get_signal_handler(output), "void updated(ptr output)");

	enet_server_start();
	tcp_server_start();
	nice_server_start();
	os_atomic_set_bool(&s->servers_started, true);

	proc_handler_t *ph = obs_output_get_proc_handler(output);
	proc_handler_add(ph, "void kill_all_process()", proc_kill_all_process, s);
	proc_handler_add(ph, "void restart_process(in string hash_name)", proc_restart_process, s);
	return s;
}

void rtsp_output_destroy(void *data)
{
	rtsp_stream *s = (rtsp_stream *)data;
	if (os_atomic_load_bool(&s->servers_started) || os_atomic_load_bool(&s->active)) {
		os_event_signal(s->stop_event);
		if (os_atomic_load_bool(&s->active)) {
			os_sem_post(s->send_semaphore);
			encoder_feeds_stop(s->feeds);
			obs_output_end_data_capture(s->output);
		}
	}
	/* Joins the send thread, whether it stops now or ended on a failure. */
	obs_output_t *output = s->output;
	rtsp_stream_free(s);
	obs_output_t *expected = output;
	current_output.compare_exchange_strong(expected, nullptr);
	servers_stop();
}

bool rtsp_output_start(void *data)
{
	rtsp_stream *s = (rtsp_stream *)data;
	plug_default_pad();
	connect_default_keyboard();
	if (!os_atomic_load_bool(&s->servers_started))
		return false;

	os_atomic_set_bool(&s->disconnected, false);
	s->total_bytes_sent = 0;
	s->first_audio_ns = 0;
	s->first_video_ns = 0;
	s->dropped_frames = 0;
	s->last_drop_dts_usec = 0;
	s->resume_priority = 0;

	if (!obs_output_can_begin_data_capture(s->output, 0))
		return false;

	obs_encoder_t *venc = obs_output_get_video_encoder(s->output);
	if (venc && (obs_encoder_get_caps(venc) & OBS_ENCODER_CAP_DYN_BITRATE) &&
	    plugin_settings_get()->forced_keyint == -1) {
		obs_data_t *es = obs_data_create();
		obs_data_set_int(es, "keyint_sec", 0);
		settings_push_encoder(venc, es);
		obs_data_release(es);
	}
	if (venc)
		obs_encoder_set_preferred_video_format(venc, VIDEO_FORMAT_NV12);

	if (!obs_output_initialize_encoders(s->output, 0))
		return false;

	/* The consumer exists before any packet can arrive. */
	os_atomic_set_bool(&s->active, true);
	if (send_thread_begin(s) != 0) {
		os_atomic_set_bool(&s->active, false);
		return false;
	}
	s->capture_start_ns = os_gettime_ns();
	/* The output's own capture connects no encoder: the feeds take the
	 * packets, so that video does not wait for audio. */
	if (!obs_output_begin_data_capture(s->output, OBS_OUTPUT_SERVICE) ||
	    !encoder_feeds_start(s->feeds, s->output)) {
		rtsp_deactivate(s);
		return false;
	}
	blog(LOG_INFO, "capture started %llu", (unsigned long long)os_gettime_ns());
	frame_counters_snapshot();
	return true;
}

void rtsp_deactivate(struct rtsp_stream *s)
{
	blog(LOG_INFO, "rtsp_deactivate");
	if (os_event_try(s->stop_event) == 0)
		return; /* a stop is under way */
	if (!os_atomic_load_bool(&s->active))
		return;
	os_event_signal(s->stop_event);
	os_sem_post(s->send_semaphore);
	encoder_feeds_stop(s->feeds);
	obs_output_end_data_capture(s->output);
	send_thread_join(s);
}

void rtsp_output_stop(void *data, uint64_t)
{
	rtsp_deactivate((rtsp_stream *)data);
}

void rtsp_output_update(void *data, obs_data_t *)
{
	/* The module reads the settings through "updated"; it only makes sure
	 * every update is followed by exactly one such signal. No lock of the
	 * module is held here. */
	rtsp_stream *s = (rtsp_stream *)data;
	if (!s)
		return;
	calldata_t cd = {0};
	calldata_set_ptr(&cd, "output", s->output);
	signal_handler_signal(obs_output_get_signal_handler(s->output), "updated", &cd);
	calldata_free(&cd);
}

void rtsp_output_register(void)
{
	struct obs_output_info info = {};
	info.id = "rtsp_output";
	info.flags = OBS_OUTPUT_AV | OBS_OUTPUT_ENCODED | OBS_OUTPUT_SERVICE | OBS_OUTPUT_MULTI_TRACK;
	info.get_name = rtsp_output_get_name;
	info.create = rtsp_output_create;
	info.destroy = rtsp_output_destroy;
	info.start = rtsp_output_start;
	info.stop = rtsp_output_stop;
	info.encoded_packet = rtsp_output_data;
	info.update = rtsp_output_update;
	info.get_defaults = rtsp_output_defaults;
	info.get_properties = rtsp_output_properties;
	info.get_total_bytes = rtsp_output_total_bytes;
	info.get_dropped_frames = rtsp_output_dropped_frames;
	obs_register_output(&info);
	encoder_feed_register();
}
