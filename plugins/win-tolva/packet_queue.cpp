/* Packet queue and send thread: the encoders append, the send thread hands
 * packets to the media path. Video is dropped when the queue lags.
 *
 * Video and audio arrive from their encoders' threads as each is produced,
 * so the queue is in order within each kind, not across them: audio leaves
 * its encoder tens of milliseconds after its timestamp (the audio
 * buffering), video after the render and encode. How far the queue lags is
 * therefore judged on the video packets alone, which the drop rules are
 * about: the span from the oldest queued video packet to the last one
 * queued. */
#include "packet_queue.h"

#include "encoder_feed.h"
#include "rtsp_media.h"

#include <util/platform.h>

#include <inttypes.h>

namespace {

const size_t drop_check_min_packets = 5;
const int key_frame_priority = 3;
packet_feed_fn packet_feed = nullptr;

size_t queued_count(const rtsp_stream *s)
{
	return s->packet_queue.size / sizeof(struct encoder_packet);
}

void queue_push(struct circlebuf *q, struct encoder_packet *pkt)
{
	circlebuf_push_back(q, pkt, sizeof(*pkt));
}

bool queue_pop(rtsp_stream *s, struct encoder_packet *out)
{
	pthread_mutex_lock(&s->packet_mutex);
	bool got = s->packet_queue.size >= sizeof(*out);
	if (got)
		circlebuf_pop_front(&s->packet_queue, out, sizeof(*out));
	pthread_mutex_unlock(&s->packet_mutex);
	return got;
}

void drop_pass(rtsp_stream *s)
{
	blog(LOG_DEBUG, "Previous packet count: %d", (int)queued_count(s));

	struct circlebuf kept = {0};
	circlebuf_reserve(&kept, sizeof(struct encoder_packet) * 8);
	int dropped = 0;
	int highest = 0;
	struct encoder_packet pkt;
	while (s->packet_queue.size >= sizeof(pkt)) {
		circlebuf_pop_front(&s->packet_queue, &pkt, sizeof(pkt));
		if (pkt.type == OBS_ENCODER_AUDIO) {
			queue_push(&kept, &pkt);
			continue;
		}
		s->last_drop_dts_usec = pkt.dts_usec;
		if (pkt.drop_priority == key_frame_priority) {
			queue_push(&kept, &pkt);
			continue;
		}
		dropped++;
		if (pkt.drop_priority > highest)
			highest = pkt.drop_priority;
		obs_free_encoder_packet(&pkt);
	}
	circlebuf_free(&s->packet_queue);
	s->packet_queue = kept;
	s->resume_priority = highest;
	s->dropped_frames += dropped;

	blog(LOG_DEBUG, "New packet count: %d", (int)queued_count(s));
}

/* The oldest queued video packet (audio may be queued before it), or NULL. */
const struct encoder_packet *oldest_video(rtsp_stream *s)
{
	size_t n = queued_count(s);
	for (size_t i = 0; i < n; i++) {
		const struct encoder_packet *p = (const struct encoder_packet *)circlebuf_data(
			&s->packet_queue, i * sizeof(struct encoder_packet));
		if (p->type == OBS_ENCODER_VIDEO)
			return p;
	}
	return nullptr;
}

void drop_check(rtsp_stream *s)
{
	if (queued_count(s) < drop_check_min_packets)
		return;
	const struct encoder_packet *oldest = oldest_video(s);
	if (!oldest || oldest->dts_usec < s->last_drop_dts_usec)
		return;
	int64_t buffered = s->last_queued_dts_usec - oldest->dts_usec;
	if (buffered > s->drop_threshold_usec) {
		drop_pass(s);
		blog(LOG_INFO, "dropping %" PRId64 " worth of frames", buffered);
	}
}

void note_first_packet(rtsp_stream *s, const struct encoder_packet *packet)
{
	bool video = packet->type == OBS_ENCODER_VIDEO;
	uint64_t *first = video ? &s->first_video_ns : &s->first_audio_ns;
	if (*first)
		return;
	*first = os_gettime_ns();
	blog(LOG_INFO, video ? "first video packet %llu, delay %llu ms"
			     : "first audio packet %llu, delay %llu ms",
	     (unsigned long long)*first,
	     (unsigned long long)((*first - s->capture_start_ns) / 1000000));
}

void *send_thread(void *data)
{
	rtsp_stream *s = (rtsp_stream *)data;
	os_set_thread_name("rtsp-stream: send_thread");

	bool stopping = false;
	struct encoder_packet pkt;
	for (;;) {
		if (os_sem_wait(s->send_semaphore) != 0)
			break;
		if (os_event_try(s->stop_event) == 0) {
			stopping = true;
			break;
		}
		if (queue_pop(s, &pkt) && send_packet(s, &pkt) < 0) {
			os_atomic_set_bool(&s->disconnected, true);
			break;
		}
	}

	if (!os_atomic_load_bool(&s->disconnected)) {
		uint64_t begin = os_gettime_ns();
		uint64_t limit = (uint64_t)(s->max_shutdown_time_sec > 0 ? s->max_shutdown_time_sec : 0) *
				 1000000000ULL;
		while (queue_pop(s, &pkt)) {
			if (send_packet(s, &pkt) < 0 || os_gettime_ns() - begin > limit) {
				os_atomic_set_bool(&s->disconnected, true);
				break;
			}
		}
	}
	if (os_atomic_load_bool(&s->disconnected))
		queue_free_all(s);

	if (!stopping) {
		/* The thread stays joinable: the next start or destroy joins it. */
		blog(LOG_WARNING, "rtsp-stream: send thread ended on a failure");
		encoder_feeds_stop(s->feeds);
		obs_output_signal_stop(s->output, OBS_OUTPUT_DISCONNECTED);
	}
	/* Clear active before the reset, so a stop that finds the event reset
	 * also finds the output inactive and does not join twice. */
	os_atomic_set_bool(&s->active, false);
	os_event_reset(s->stop_event);
	return nullptr;
}

} // namespace

void rtsp_output_data(void *data, struct encoder_packet *packet)
{
	rtsp_stream *s = (rtsp_stream *)data;
	if (os_atomic_load_bool(&s->disconnected))
		return;
	note_first_packet(s, packet);

	struct encoder_packet dup;
	/* A copy: the encoder hands over its own buffer, which it reuses. */
	obs_duplicate_encoder_packet(&dup, packet);

	bool queued = false;
	pthread_mutex_lock(&s->packet_mutex);
	if (!os_atomic_load_bool(&s->disconnected)) {
		if (dup.type == OBS_ENCODER_VIDEO) {
			drop_check(s);
			if (dup.priority < s->resume_priority) {
				s->dropped_frames++;
			} else {
				s->resume_priority = 0;
				queued = true;
			}
		} else {
			queued = true;
		}
		if (queued) {
			queue_push(&s->packet_queue, &dup);
			if (dup.type == OBS_ENCODER_VIDEO)
				s->last_queued_dts_usec = dup.dts_usec;
		}
	}
	pthread_mutex_unlock(&s->packet_mutex);

	if (queued)
		os_sem_post(s->send_semaphore);
	else
		obs_free_encoder_packet(&dup);
}

int send_thread_begin(struct rtsp_stream *s)
{
	send_thread_join(s);
	/* An encoder may still hand over a packet after the last run's drain,
	 * until libobs has disconnected it: such a packet belongs to that run
	 * (possibly another encoder, size or codec) and is not sent now. */
	queue_free_all(s);
	if (s->send_semaphore)
		os_sem_destroy(s->send_semaphore);
	s->send_semaphore = nullptr;
	if (os_sem_init(&s->send_semaphore, 0) != 0)
		return -4;
	if (pthread_create(&s->send_thread, nullptr, send_thread, s) != 0)
		return -4;
	s->send_thread_joinable = true;
	return 0;
}

void send_thread_join(struct rtsp_stream *s)
{
	/* Whoever takes the flag joins; a concurrent second caller returns. */
	if (os_atomic_set_bool(&s->send_thread_joinable, false))
		pthread_join(s->send_thread, nullptr);
}

void queue_free_all(struct rtsp_stream *s)
{
	pthread_mutex_lock(&s->packet_mutex);
	struct encoder_packet pkt;
	while (s->packet_queue.size >= sizeof(pkt)) {
		circlebuf_pop_front(&s->packet_queue, &pkt, sizeof(pkt));
		obs_free_encoder_packet(&pkt);
	}
	pthread_mutex_unlock(&s->packet_mutex);
}

int send_packet(struct rtsp_stream *s, struct encoder_packet *packet)
{
	bool video = packet->type == OBS_ENCODER_VIDEO;
	packet_feed_fn feed = packet_feed ? packet_feed : rtsp_feed_packet;
	int ret = feed(video ? "video-encoder" : "audio-encoder", video ? 0 : 1, packet);
	s->total_bytes_sent += packet->size;
	obs_free_encoder_packet(packet);
	return ret;
}

void send_packet_set_feed(packet_feed_fn feed)
{
	packet_feed = feed;
}
