/* Encoder feeds: one output on the video encoder and one on the audio
 * encoders, each with a single kind of packet, which libobs hands over as
 * the encoder produces it (an output that takes both kinds gets them
 * interleaved, video held back for audio). */
#include "encoder_feed.h"

#include "packet_queue.h"

#include <util/platform.h>

#include <atomic>

struct encoder_feed {
	struct rtsp_stream *stream;
	obs_output_t *output;
};

struct encoder_feeds {
	encoder_feed video;
	encoder_feed audio;
	/* The feeds run (set by start, taken by the one stop that ends them). */
	std::atomic<bool> running{false};
};

namespace {

const char *const video_feed_id = "rtsp_video_feed";
const char *const audio_feed_id = "rtsp_audio_feed";

/* The record the create callback on this thread is to take. */
thread_local encoder_feed *feed_being_created;
std::atomic<int> total_frames{0};

const char *feed_get_name(void *)
{
	return "rtsp encoder feed";
}

void *feed_create(obs_data_t *, obs_output_t *output)
{
	encoder_feed *f = feed_being_created;
	if (!f)
		return nullptr; /* only the module creates feeds */
	f->output = output;
	return f;
}

/* Also called by obs_shutdown for a feed whose output the host never
 * released: the feeds' owner then finds it gone. */
void feed_destroy(void *data)
{
	((encoder_feed *)data)->output = nullptr;
}

bool feed_start(void *data)
{
	encoder_feed *f = (encoder_feed *)data;
	return obs_output_can_begin_data_capture(f->output, 0) &&
	       obs_output_initialize_encoders(f->output, 0) &&
	       obs_output_begin_data_capture(f->output, 0);
}

void feed_stop(void *data, uint64_t)
{
	obs_output_end_data_capture(((encoder_feed *)data)->output);
}

/* libobs hands a newly connected output nothing before the encoder's next
 * key frame, so the stream starts at one also on an encoder that already
 * ran for another output. */
void feed_video_packet(void *data, struct encoder_packet *packet)
{
	encoder_feed *f = (encoder_feed *)data;
	if (!packet || packet->type != OBS_ENCODER_VIDEO)
		return;
	total_frames++;
	rtsp_output_data(f->stream, packet);
}

void feed_audio_packet(void *data, struct encoder_packet *packet)
{
	encoder_feed *f = (encoder_feed *)data;
	if (packet && packet->type == OBS_ENCODER_AUDIO)
		rtsp_output_data(f->stream, packet);
}

void register_feed(const char *id, uint32_t flags, void (*packet)(void *, struct encoder_packet *))
{
	struct obs_output_info info = {};
	info.id = id;
	info.flags = OBS_OUTPUT_ENCODED | flags;
	info.get_name = feed_get_name;
	info.create = feed_create;
	info.destroy = feed_destroy;
	info.start = feed_start;
	info.stop = feed_stop;
	info.encoded_packet = packet;
	obs_register_output(&info);
}

obs_output_t *create_feed(encoder_feed *f, const char *id, const char *name)
{
	feed_being_created = f;
	obs_output_t *out = obs_output_create(id, name, nullptr, nullptr);
	feed_being_created = nullptr;
	return out;
}

bool feed_active(const encoder_feed *f)
{
	return f->output && obs_output_active(f->output);
}

} // namespace

void encoder_feed_register(void)
{
	register_feed(video_feed_id, OBS_OUTPUT_VIDEO, feed_video_packet);
	register_feed(audio_feed_id, OBS_OUTPUT_AUDIO | OBS_OUTPUT_MULTI_TRACK, feed_audio_packet);
}

struct encoder_feeds *encoder_feeds_create(struct rtsp_stream *stream)
{
	encoder_feeds *f = new encoder_feeds;
	f->video.stream = f->audio.stream = stream;
	if (!create_feed(&f->video, video_feed_id, "rtsp video feed") ||
	    !create_feed(&f->audio, audio_feed_id, "rtsp audio feed")) {
		encoder_feeds_destroy(f);
		return nullptr;
	}
	return f;
}

bool encoder_feeds_start(struct encoder_feeds *f, obs_output_t *output)
{
	if (!f->video.output || !f->audio.output)
		return false;
	/* The host may have changed the encoders while the output was stopped. */
	obs_encoder_t *venc = obs_output_get_video_encoder(output);
	if (obs_output_get_video_encoder(f->video.output) != venc)
		obs_output_set_video_encoder(f->video.output, venc);
	for (size_t i = 0; i < MAX_AUDIO_MIXES; i++) {
		obs_encoder_t *aenc = obs_output_get_audio_encoder(output, i);
		if (obs_output_get_audio_encoder(f->audio.output, i) != aenc)
			obs_output_set_audio_encoder(f->audio.output, aenc, i);
	}
	total_frames = 0;
	f->running.store(true);
	if (obs_output_start(f->video.output) && obs_output_start(f->audio.output))
		return true;
	encoder_feeds_stop(f);
	return false;
}

void encoder_feeds_stop(struct encoder_feeds *f)
{
	/* Only the first of concurrent stops (the host's and the send thread's
	 * on a failure) stops the outputs. */
	if (!f || !f->running.exchange(false))
		return;
	if (f->video.output)
		obs_output_stop(f->video.output);
	if (f->audio.output)
		obs_output_stop(f->audio.output);
	/* libobs lets an output go in a thread of its own. The owner becomes
	 * inactive only after its feeds, so that a host that waits for the
	 * owner to stop can then change the video. */
	for (int i = 0; i < 500 && (feed_active(&f->video) || feed_active(&f->audio)); i++)
		os_sleep_ms(10);
	if (feed_active(&f->video) || feed_active(&f->audio))
		blog(LOG_WARNING, "rtsp encoder feeds did not stop");
}

void encoder_feeds_destroy(struct encoder_feeds *f)
{
	if (!f)
		return;
	/* Releasing an output stops it and waits until its encoders have let
	 * go of it. */
	if (f->video.output)
		obs_output_release(f->video.output);
	if (f->audio.output)
		obs_output_release(f->audio.output);
	delete f;
}

int encoder_feeds_total_frames(void)
{
	return total_frames.load();
}
