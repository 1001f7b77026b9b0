/*
 * Registers libobs video encoders that wrap libavcodec's libx264 and, when available, libx265.
 * Each instance keeps a codec context, one reused frame and packet, and a buffer that holds the
 * last packet's bytes for libobs. Each encode call sends one frame and takes at most one packet.
 * Key frames are chosen here, from a forced-IDR flag or a frame-count interval, because the
 * codecs' own key-frame placement is turned off. Optional hooks see each frame and each packet.
 */
#include "video_encoder.h"

#include <obs-module.h>
#include <obs-nal.h>
#include <util/darray.h>
#include <util/platform.h>
#include <util/threading.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <string.h>

#include <algorithm>
#include <atomic>

namespace {

// Key-frame interval in frames when keyint_sec is 0 or negative.
const int default_keyint_frames = 250;

/* The libavcodec encoder behind each of our encoder ids. */
struct codec_kind {
	const char *id;
	/* libobs hands the frames in this layout (libx265 takes no NV12). */
	enum video_format obs_format;
	enum AVPixelFormat av_format;
	// Codec name given to libobs as the encoder's codec.
	const char *obs_codec;
	// libavcodec encoder looked up by this name in venc_create.
	const char *av_name;
	const char *display_name;
};

const codec_kind h264_kind = {TOLVA_H264_ENCODER_ID, VIDEO_FORMAT_NV12, AV_PIX_FMT_NV12, "h264", "libx264",
			      "Test host H.264 (libx264)"};
const codec_kind hevc_kind = {TOLVA_HEVC_ENCODER_ID, VIDEO_FORMAT_I420, AV_PIX_FMT_YUV420P, "hevc", "libx265",
			      "Test host HEVC (libx265)"};

// State of one encoder instance, allocated zeroed in venc_create and freed in venc_destroy.
struct video_enc {
	obs_encoder_t *encoder;
	const codec_kind *kind;
	AVCodecContext *ctx;
	AVFrame *frame;
	AVPacket *pkt;
	// Holds a copy of the last packet's bytes, because pkt is unreferenced before venc_encode
	// returns; the packet handed to libobs points here until the next encode.
	DARRAY(uint8_t) packet_data;
	uint8_t *extra_data;
	size_t extra_size;
	int fps;
	// keyint_sec and force_idr are written by venc_update and read on the encode path through
	// os_atomic calls.
	volatile long keyint_sec;
	volatile bool force_idr;
	// Frames since the last key frame, counting that key frame as 1.
	int64_t frames_since_key;
};

const char *venc_get_name(void *type_data)
{
	return ((const codec_kind *)type_data)->display_name;
}

void venc_defaults(obs_data_t *settings)
{
	obs_data_set_default_int(settings, "bitrate", 2500);
	obs_data_set_default_int(settings, "keyint_sec", 0);
	obs_data_set_default_bool(settings, "force_idr", false);
}

bool venc_update(void *data, obs_data_t *settings)
{
	video_enc *e = (video_enc *)data;
	os_atomic_set_long(&e->keyint_sec, (long)obs_data_get_int(settings, "keyint_sec"));
	if (obs_data_get_bool(settings, "force_idr")) {
		/* One request, one key frame: the flag does not stay in the
		 * settings to fire again at the next update. */
		obs_data_set_bool(settings, "force_idr", false);
		os_atomic_set_bool(&e->force_idr, true);
	}
	return true;
}

void venc_destroy(void *data)
{
	video_enc *e = (video_enc *)data;
	avcodec_free_context(&e->ctx);
	av_frame_free(&e->frame);
	av_packet_free(&e->pkt);
	da_free(e->packet_data);
	bfree(e->extra_data);
	bfree(e);
}

/* Threads of libx264 (sliced: each takes a part of every frame, and the
 * frame is done when its last part is). On a host busy with a game, every
 * thread is one more that must get a core within the frame interval, and the
 * frame waits for the slowest: one thread for each 1280x720 at 60 frames a
 * second (one core encodes such a frame in a few ms), at most one a core. */
int h264_threads(int width, int height, int fps)
{
	// Example: 1920x1080 at 60 gives 124,416,000 pixels a second over 55,296,000 per thread, which
	// rounds up to 3 threads; 1280x720 at 30 rounds up to 1. The count is capped at 64, then at
	// the logical core count.
	const uint64_t per_thread = 1280ull * 720 * 60;
	uint64_t rate = (uint64_t)width * (uint64_t)height * (uint64_t)fps;
	int wanted = (int)std::min<uint64_t>((rate + per_thread - 1) / per_thread, 64);
	return std::clamp(wanted, 1, std::max(1, os_get_logical_cores()));
}

/* Key frames come only when the encoder asks for them. */
void set_codec_options(const codec_kind *kind, AVCodecContext *ctx)
{
	av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
	av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
	av_opt_set(ctx->priv_data, "forced-idr", "1", 0);
	// keyint -1 or infinite together with scenecut=0 stop libx265 and libx264 from placing key
	// frames themselves, which leaves want_key_frame in charge; repeat-headers repeats the stream
	// headers in the bitstream.
	if (kind == &hevc_kind)
		av_opt_set(ctx->priv_data, "x265-params",
			   "keyint=-1:scenecut=0:repeat-headers=1:open-gop=0:log-level=error", 0);
	else
		av_opt_set(ctx->priv_data, "x264-params",
			   "keyint=infinite:scenecut=0:repeat-headers=1", 0);
}

void *venc_create(obs_data_t *settings, obs_encoder_t *encoder)
{
	// Any encoder id other than the HEVC one gets H.264.
	const codec_kind *kind =
		strcmp(obs_encoder_get_id(encoder), TOLVA_HEVC_ENCODER_ID) == 0 ? &hevc_kind
										: &h264_kind;
	const AVCodec *codec = avcodec_find_encoder_by_name(kind->av_name);
	if (!codec) {
		blog(LOG_ERROR, "%s: libavcodec has no %s", kind->id, kind->av_name);
		return nullptr;
	}
	video_enc *e = (video_enc *)bzalloc(sizeof(video_enc));
	e->encoder = encoder;
	e->kind = kind;
	video_t *video = obs_encoder_video(encoder);
	const struct video_output_info *voi = video_output_get_info(video);
	// Whole frames a second by integer division, e.g. 60000/1001 gives 59; a zero denominator or a
	// non-positive result falls back to 30.
	e->fps = voi->fps_den ? (int)(voi->fps_num / voi->fps_den) : 30;
	if (e->fps <= 0)
		e->fps = 30;

	e->ctx = avcodec_alloc_context3(codec);
	e->ctx->width = (int)obs_encoder_get_width(encoder);
	e->ctx->height = (int)obs_encoder_get_height(encoder);
	e->ctx->time_base = AVRational{(int)voi->fps_den, (int)voi->fps_num};
	e->ctx->framerate = AVRational{(int)voi->fps_num, (int)voi->fps_den};
	e->ctx->pix_fmt = kind->av_format;
	// The bitrate setting is in kbit/s; the maximum rate equals it and the buffer holds one second
	// of it.
	e->ctx->bit_rate = obs_data_get_int(settings, "bitrate") * 1000;
	e->ctx->rc_max_rate = e->ctx->bit_rate;
	e->ctx->rc_buffer_size = (int)e->ctx->bit_rate;
	e->ctx->max_b_frames = 0;
	// With global headers the codec fills extradata at open, and that extradata is copied below
	// for venc_extra_data.
	e->ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
	if (kind == &h264_kind)
		e->ctx->thread_count = h264_threads(e->ctx->width, e->ctx->height, e->fps);
	set_codec_options(kind, e->ctx);
	if (avcodec_open2(e->ctx, codec, nullptr) < 0) {
		blog(LOG_ERROR, "%s: cannot open %s", kind->id, kind->av_name);
		venc_destroy(e);
		return nullptr;
	}
	if (e->ctx->extradata_size > 0) {
		e->extra_size = (size_t)e->ctx->extradata_size;
		e->extra_data = (uint8_t *)bmemdup(e->ctx->extradata, e->extra_size);
	}
	e->frame = av_frame_alloc();
	e->frame->format = kind->av_format;
	e->frame->width = e->ctx->width;
	e->frame->height = e->ctx->height;
	e->pkt = av_packet_alloc();
	// Applies keyint_sec and force_idr from the creation settings.
	venc_update(e, settings);
	/* The first frame is always a key frame. */
	e->frames_since_key = 0;
	return e;
}

std::atomic<void (*)(const struct encoder_packet *)> packet_hook{nullptr};
std::atomic<void (*)(const struct encoder_frame *)> frame_hook{nullptr};

bool want_key_frame(video_enc *e)
{
	// os_atomic_set_bool returns the previous value, so a pending request is taken and cleared in
	// one step.
	if (os_atomic_set_bool(&e->force_idr, false))
		return true;
	long keyint_sec = os_atomic_load_long(&e->keyint_sec);
	// Example: keyint_sec 2 at 30 fps asks for a key frame every 60 frames; 0 gives 250.
	int64_t interval = keyint_sec > 0 ? keyint_sec * e->fps : default_keyint_frames;
	return e->frames_since_key >= interval;
}

bool venc_encode(void *data, struct encoder_frame *frame, struct encoder_packet *packet,
		 bool *received)
{
	video_enc *e = (video_enc *)data;
	*received = false;
	if (void (*hook)(const struct encoder_frame *) = frame_hook.load())
		hook(frame);
	// The reused AVFrame is pointed at this call's planes from libobs.
	e->frame->data[0] = frame->data[0];
	e->frame->data[1] = frame->data[1];
	e->frame->data[2] = frame->data[2];
	e->frame->linesize[2] = (int)frame->linesize[2];
	e->frame->linesize[0] = (int)frame->linesize[0];
	e->frame->linesize[1] = (int)frame->linesize[1];
	e->frame->pts = frame->pts;
	bool key = want_key_frame(e);
	e->frame->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
	e->frame->key_frame = key ? 1 : 0;
	// A key frame sets the count to 1. With an interval of 250, a key at frame 0 leaves the count
	// at 250 after frame 249, so frame 250 is the next key.
	e->frames_since_key = key ? 1 : e->frames_since_key + 1;

	if (avcodec_send_frame(e->ctx, e->frame) < 0) {
		blog(LOG_ERROR, "%s: encode failed", e->kind->id);
		return false;
	}
	int ret = avcodec_receive_packet(e->ctx, e->pkt);
	// No packet yet: the call succeeds with received left false.
	if (ret == AVERROR(EAGAIN))
		return true;
	if (ret < 0)
		return false;

	// Emptied rather than freed, so the allocation is reused for each packet.
	da_resize(e->packet_data, 0);
	da_push_back_array(e->packet_data, e->pkt->data, (size_t)e->pkt->size);
	packet->data = e->packet_data.array;
	packet->size = e->packet_data.num;
	packet->type = OBS_ENCODER_VIDEO;
	packet->pts = e->pkt->pts;
	packet->dts = e->pkt->dts;
	packet->timebase_num = e->ctx->time_base.num;
	packet->timebase_den = e->ctx->time_base.den;
	packet->keyframe = (e->pkt->flags & AV_PKT_FLAG_KEY) != 0;
	// Key frames get the highest priority and other frames get high; the same value is used as the
	// drop priority.
	packet->priority = packet->keyframe ? OBS_NAL_PRIORITY_HIGHEST : OBS_NAL_PRIORITY_HIGH;
	packet->drop_priority = packet->priority;
	av_packet_unref(e->pkt);
	*received = true;
	if (void (*hook)(const struct encoder_packet *) = packet_hook.load())
		hook(packet);
	return true;
}

bool venc_extra_data(void *data, uint8_t **extra, size_t *size)
{
	video_enc *e = (video_enc *)data;
	*extra = e->extra_data;
	*size = e->extra_size;
	// False when the codec produced no extradata at open.
	return e->extra_data != nullptr;
}

void venc_video_info(void *data, struct video_scale_info *info)
{
	// Asks libobs for NV12 frames for H.264 and I420 frames for HEVC.
	info->format = ((video_enc *)data)->kind->obs_format;
}

obs_properties_t *venc_properties(void *)
{
	obs_properties_t *props = obs_properties_create();
	obs_properties_add_int(props, "bitrate", "Bitrate", 100, 100000, 100);
	// 0 keeps the 250-frame default interval.
	obs_properties_add_int(props, "keyint_sec", "Keyframe interval (s)", 0, 20, 1);
	return props;
}

void register_kind(const codec_kind *kind)
{
	struct obs_encoder_info info = {};
	info.id = kind->id;
	info.type = OBS_ENCODER_VIDEO;
	info.codec = kind->obs_codec;
	// type_data is the codec_kind, which venc_get_name reads for the display name.
	info.type_data = (void *)kind;
	info.get_name = venc_get_name;
	info.create = venc_create;
	info.destroy = venc_destroy;
	info.encode = venc_encode;
	info.update = venc_update;
	info.get_defaults = venc_defaults;
	info.get_properties = venc_properties;
	info.get_extra_data = venc_extra_data;
	info.get_video_info = venc_video_info;
	info.caps = OBS_ENCODER_CAP_DYN_BITRATE;
	obs_register_encoder(&info);
}

} // namespace

void video_encoder_register(void)
{
	register_kind(&h264_kind);
	// HEVC is registered only when libavcodec has libx265.
	if (video_encoder_hevc_available())
		register_kind(&hevc_kind);
}

void video_encoder_set_packet_hook(void (*hook)(const struct encoder_packet *packet))
{
	// Stored atomically; the encoder thread loads it on each frame or packet.
	packet_hook = hook;
}

void video_encoder_set_frame_hook(void (*hook)(const struct encoder_frame *frame))
{
	frame_hook = hook;
}

bool video_encoder_hevc_available(void)
{
	return avcodec_find_encoder_by_name(hevc_kind.av_name) != nullptr;
}
