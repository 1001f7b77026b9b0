/*
 * Registers a libobs video encoder that hands NV12 frames from libobs to libavcodec's libx264 and
 * returns each packet it produces. h264_create opens the codec with a global header, no B-frames
 * and x264's own key-frame placement turned off, so this file decides when key frames happen.
 * want_key_frame grants a key frame when h264_update has raised force_idr, or when
 * frames_since_key reaches the interval. h264_update writes keyint_sec and force_idr and
 * h264_encode reads them, both through atomics. Packet bytes are copied into packet_data, which
 * the encoder keeps until the next encode.
 */
#include "h264_encoder.h"

#include <obs-module.h>
#include <obs-nal.h>
#include <util/darray.h>
#include <util/threading.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <string.h>

namespace {

// Interval in frames used when keyint_sec is 0 or less; at 30 fps that is about one key frame
// every 8.3 s.
const int default_keyint_frames = 250;

struct h264_encoder {
	obs_encoder_t *encoder;
	AVCodecContext *ctx;
	AVFrame *frame;
	AVPacket *pkt;
	// Holds the bytes of the last packet handed to libobs; packet->data points into it, so each
	// encode reuses it by resizing it to 0 rather than freeing it.
	DARRAY(uint8_t) packet_data;
	// Copy of the codec's extradata taken after open; h264_extra_data returns it, and it stays
	// null when the codec gave none.
	uint8_t *extra_data;
	size_t extra_size;
	// Whole frames per second, used only to turn keyint_sec into a frame count.
	int fps;
	volatile long keyint_sec;
	volatile bool force_idr;
	// Frames since the last requested key frame; a key frame sets it to 1, so the key frame counts
	// toward the next interval.
	int64_t frames_since_key;
};

const char *h264_get_name(void *)
{
	return "Test host H.264 (libx264)";
}

void h264_defaults(obs_data_t *settings)
{
	obs_data_set_default_int(settings, "bitrate", 2500);
	obs_data_set_default_int(settings, "keyint_sec", 0);
	obs_data_set_default_bool(settings, "force_idr", false);
}

bool h264_update(void *data, obs_data_t *settings)
{
	h264_encoder *e = (h264_encoder *)data;
	os_atomic_set_long(&e->keyint_sec, (long)obs_data_get_int(settings, "keyint_sec"));
	if (obs_data_get_bool(settings, "force_idr")) {
		/* One request, one key frame: the flag does not stay in the
		 * settings to fire again at the next update. */
		obs_data_set_bool(settings, "force_idr", false);
		os_atomic_set_bool(&e->force_idr, true);
	}
	return true;
}

void h264_destroy(void *data)
{
	h264_encoder *e = (h264_encoder *)data;
	avcodec_free_context(&e->ctx);
	av_frame_free(&e->frame);
	av_packet_free(&e->pkt);
	da_free(e->packet_data);
	bfree(e->extra_data);
	bfree(e);
}

void *h264_create(obs_data_t *settings, obs_encoder_t *encoder)
{
	const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
	if (!codec) {
		blog(LOG_ERROR, "tolva_x264: libavcodec has no libx264");
		return nullptr;
	}
	h264_encoder *e = (h264_encoder *)bzalloc(sizeof(h264_encoder));
	e->encoder = encoder;
	video_t *video = obs_encoder_video(encoder);
	const struct video_output_info *voi = video_output_get_info(video);
	// Integer division: 60000/1001 gives 59 and 30000/1001 gives 29; a zero denominator or a
	// result below 1 falls back to 30.
	e->fps = voi->fps_den ? (int)(voi->fps_num / voi->fps_den) : 30;
	if (e->fps <= 0)
		e->fps = 30;

	e->ctx = avcodec_alloc_context3(codec);
	e->ctx->width = (int)obs_encoder_get_width(encoder);
	e->ctx->height = (int)obs_encoder_get_height(encoder);
	// The time base is the inverse of the frame rate, so a pts counted in frames needs no
	// rescaling; the packets reuse this time base below.
	e->ctx->time_base = AVRational{(int)voi->fps_den, (int)voi->fps_num};
	e->ctx->framerate = AVRational{(int)voi->fps_num, (int)voi->fps_den};
	e->ctx->pix_fmt = AV_PIX_FMT_NV12;
	e->ctx->bit_rate = obs_data_get_int(settings, "bitrate") * 1000;
	// Max rate and buffer size both equal the bitrate: at 2500 they are 2,500,000 bits, about one
	// second of data, which caps bursts.
	e->ctx->rc_max_rate = e->ctx->bit_rate;
	e->ctx->rc_buffer_size = (int)e->ctx->bit_rate;
	e->ctx->max_b_frames = 0;
	// The global header makes libx264 fill extradata, which h264_extra_data serves; repeat-headers
	// below also puts the headers inside the stream.
	e->ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
	av_opt_set(e->ctx->priv_data, "preset", "ultrafast", 0);
	av_opt_set(e->ctx->priv_data, "tune", "zerolatency", 0);
	// forced-idr turns a frame marked AV_PICTURE_TYPE_I into an IDR, so a requested key frame is
	// one a decoder can start from.
	av_opt_set(e->ctx->priv_data, "forced-idr", "1", 0);
	/* Key frames come only when this encoder asks for them. */
	av_opt_set(e->ctx->priv_data, "x264-params",
		   "keyint=infinite:scenecut=0:repeat-headers=1", 0);
	// On failure, h264_destroy frees whatever has been allocated so far; the frame and packet are
	// still null at this point.
	if (avcodec_open2(e->ctx, codec, nullptr) < 0) {
		blog(LOG_ERROR, "tolva_x264: cannot open libx264");
		h264_destroy(e);
		return nullptr;
	}
	if (e->ctx->extradata_size > 0) {
		e->extra_size = (size_t)e->ctx->extradata_size;
		e->extra_data = (uint8_t *)bmemdup(e->ctx->extradata, e->extra_size);
	}
	e->frame = av_frame_alloc();
	e->frame->format = AV_PIX_FMT_NV12;
	e->frame->width = e->ctx->width;
	e->frame->height = e->ctx->height;
	e->pkt = av_packet_alloc();
	// Picks up keyint_sec and any pending force_idr from the initial settings.
	h264_update(e, settings);
	/* The first frame is always a key frame. */
	e->frames_since_key = 0;
	return e;
}

// os_atomic_set_bool returns the old value, so a pending request is read and cleared in one step.
// Otherwise the interval decides: keyint_sec 2 at 30 fps gives 60, so the frame where
// frames_since_key is 60 is a key frame.
bool want_key_frame(h264_encoder *e)
{
	if (os_atomic_set_bool(&e->force_idr, false))
		return true;
	long keyint_sec = os_atomic_load_long(&e->keyint_sec);
	int64_t interval = keyint_sec > 0 ? keyint_sec * e->fps : default_keyint_frames;
	return e->frames_since_key >= interval;
}

bool h264_encode(void *data, struct encoder_frame *frame, struct encoder_packet *packet,
		 bool *received)
{
	h264_encoder *e = (h264_encoder *)data;
	*received = false;
	// Points the AVFrame at libobs' two NV12 planes (luma, then interleaved chroma) without
	// copying them here.
	e->frame->data[0] = frame->data[0];
	e->frame->data[1] = frame->data[1];
	e->frame->linesize[0] = (int)frame->linesize[0];
	e->frame->linesize[1] = (int)frame->linesize[1];
	e->frame->pts = frame->pts;
	bool key = want_key_frame(e);
	e->frame->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
	e->frame->key_frame = key ? 1 : 0;
	// With an interval of 60, a key frame sets this to 1 and the next key frame comes 60 frames
	// later.
	e->frames_since_key = key ? 1 : e->frames_since_key + 1;

	if (avcodec_send_frame(e->ctx, e->frame) < 0) {
		blog(LOG_ERROR, "tolva_x264: encode failed");
		return false;
	}
	// One receive per send; EAGAIN means the codec has no packet yet, which counts as success with
	// *received left false.
	int ret = avcodec_receive_packet(e->ctx, e->pkt);
	if (ret == AVERROR(EAGAIN))
		return true;
	if (ret < 0)
		return false;

	// The data is copied out so the AVPacket can be unreferenced below while libobs reads
	// packet->data until the next encode.
	da_resize(e->packet_data, 0);
	da_push_back_array(e->packet_data, e->pkt->data, (size_t)e->pkt->size);
	packet->data = e->packet_data.array;
	packet->size = e->packet_data.num;
	packet->type = OBS_ENCODER_VIDEO;
	packet->pts = e->pkt->pts;
	packet->dts = e->pkt->dts;
	packet->timebase_num = e->ctx->time_base.num;
	packet->timebase_den = e->ctx->time_base.den;
	// Comes from the codec's flag, so it reports what was actually produced rather than what was
	// requested.
	packet->keyframe = (e->pkt->flags & AV_PKT_FLAG_KEY) != 0;
	packet->priority = packet->keyframe ? OBS_NAL_PRIORITY_HIGHEST : OBS_NAL_PRIORITY_HIGH;
	packet->drop_priority = packet->priority;
	av_packet_unref(e->pkt);
	*received = true;
	return true;
}

bool h264_extra_data(void *data, uint8_t **extra, size_t *size)
{
	h264_encoder *e = (h264_encoder *)data;
	*extra = e->extra_data;
	*size = e->extra_size;
	return e->extra_data != nullptr;
}

void h264_video_info(void *, struct video_scale_info *info)
{
	// libobs delivers NV12, matching pix_fmt, so no conversion happens here.
	info->format = VIDEO_FORMAT_NV12;
}

obs_properties_t *h264_properties(void *)
{
	obs_properties_t *props = obs_properties_create();
	obs_properties_add_int(props, "bitrate", "Bitrate", 100, 100000, 100);
	obs_properties_add_int(props, "keyint_sec", "Keyframe interval (s)", 0, 20, 1);
	return props;
}

} // namespace

void h264_encoder_register(void)
{
	struct obs_encoder_info info = {};
	info.id = TOLVA_H264_ENCODER_ID;
	info.type = OBS_ENCODER_VIDEO;
	info.codec = "h264";
	info.get_name = h264_get_name;
	info.create = h264_create;
	info.destroy = h264_destroy;
	info.encode = h264_encode;
	info.update = h264_update;
	info.get_defaults = h264_defaults;
	info.get_properties = h264_properties;
	info.get_extra_data = h264_extra_data;
	info.get_video_info = h264_video_info;
	// With this capability libobs may call update on a running encoder, and update is what carries
	// keyint_sec and force_idr changes to it.
	info.caps = OBS_ENCODER_CAP_DYN_BITRATE;
	obs_register_encoder(&info);
}
