/* rtsp_media: one RTP muxer per stream and client, the video header on every
 * video RTP packet, UDP or interleaved delivery, and the carriers' writes. */
#include "rtsp_media.h"

#include "enet_server.h"
#include "guest_view.h"
#include "nice_server.h"
#include "rtp_port.h"
#include "server_message.h"
#include "tcp_server.h"
#include "udp_batch.h"

#include <gio/gio.h>
#include <util/platform.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

// Bytes of the header that build_video_packet puts between the RTP header and the payload of every
// video packet.
#define NV_VIDEO_HEADER_SIZE 20
#define RTP_HEADER_SIZE 12
// Room for one built packet; build_video_packet skips a video packet whose RTP length plus the
// 20-byte header would exceed it.
#define RTP_PACKET_ROOM 2048

namespace {

// When set, every carrier write goes through it instead of the per-kind switch in carrier_write.
rtsp_carrier_write_fn carrier_write_hook = nullptr;

/* The muxer's output: every RTP packet is appended to the stream's run. */
int run_write(void *opaque, uint8_t *buf, int size)
{
	struct rtp_run *run = (struct rtp_run *)opaque;
	if (size <= 0)
		return 0;
	// Each packet costs 4 length bytes plus its size, and the capacity starts at 4096 and doubles:
	// from empty, a 1400-byte packet needs 1404 and gets 4096, and the third such packet needs
	// 4212, which grows it to 8192.
	size_t need = run->len + 4 + (size_t)size;
	if (need > run->cap) {
		size_t cap = run->cap ? run->cap : 4096;
		while (cap < need)
			cap *= 2;
		run->data = (uint8_t *)brealloc(run->data, cap);
		run->cap = cap;
	}
	uint8_t *p = run->data + run->len;
	p[0] = (uint8_t)(size >> 24);
	p[1] = (uint8_t)(size >> 16);
	p[2] = (uint8_t)(size >> 8);
	p[3] = (uint8_t)size;
	memcpy(p + 4, buf, (size_t)size);
	run->len = need;
	return size;
}

uint32_t read_be32(const uint8_t *p)
{
	return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

void put_le32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)v;
	p[1] = (uint8_t)(v >> 8);
	p[2] = (uint8_t)(v >> 16);
	p[3] = (uint8_t)(v >> 24);
}

/* RTP header with the extension bit, the video header, the payload; the
 * size, or 0 when the packet is malformed. */
size_t build_video_packet(struct rtsp_client *c, const uint8_t *rtp, size_t len, bool first,
			  bool last, uint8_t *out)
{
	if (len < RTP_HEADER_SIZE || len + NV_VIDEO_HEADER_SIZE > RTP_PACKET_ROOM)
		return 0;
	memcpy(out, rtp, RTP_HEADER_SIZE);
	// 0x10 in the first byte is the RTP header extension bit, which announces the video header
	// placed after the 12 fixed bytes.
	out[0] |= 0x10;
	uint8_t *h = out + RTP_HEADER_SIZE;
	memset(h, 0, NV_VIDEO_HEADER_SIZE);
	put_le32(h, 0x00140C0C);
	put_le32(h + 4, c->packet_index << 8);
	put_le32(h + 8, c->frame_index);
	uint8_t flags = 0;
	if (len > RTP_HEADER_SIZE) {
		// The low five bits of the first payload byte are the H.264 NAL unit type; types 1 and 5,
		// the coded slices, set flag 0x1.
		uint8_t type = rtp[RTP_HEADER_SIZE] & 0x1F;
		if (type == 1 || type == 5)
			flags |= 0x1;
	}
	// first and last mark a frame's first and last RTP packet; a frame sent as a single packet
	// gets both, 0x6.
	if (first)
		flags |= 0x4;
	if (last)
		flags |= 0x2;
	h[12] = flags;
	memcpy(out + RTP_HEADER_SIZE + NV_VIDEO_HEADER_SIZE, rtp + RTP_HEADER_SIZE,
	       len - RTP_HEADER_SIZE);
	// packet_index keeps counting across frames; frame_index is advanced only by frame_sent.
	c->packet_index++;
	// A 1400-byte RTP packet becomes 1420 bytes.
	return len + NV_VIDEO_HEADER_SIZE;
}

void frame_sent(struct rtsp_client *c, int stream)
{
	if (stream != 0)
		return;
	// Audio runs never count; a video run sent while frame_index is 1 stamps the play start, and
	// every video run then advances the index.
	if (c->frame_index == 1)
		c->play_start = (int64_t)os_gettime_ns();
	c->frame_index++;
}

/* Calls `send` for every packet of the run, video with its header; -1 as
 * soon as `send` fails, else the bytes walked. */
template <typename Send>
int walk_run(struct rtsp_client *c, int stream, const uint8_t *run, size_t length, Send send)
{
	uint8_t packet[RTP_PACKET_ROOM];
	size_t pos = 0;
	bool first = true;
	while (pos + 4 <= length) {
		// Each entry is a big-endian u32 length written by run_write, followed by that many bytes;
		// a zero length is skipped, and a length past the end stops the walk.
		size_t len = read_be32(run + pos);
		pos += 4;
		if (len == 0)
			continue;
		if (len > length - pos)
			break;
		const uint8_t *rtp = run + pos;
		pos += len;
		if (stream == 0) {
			// The packet that reaches the end of the run is the frame's last; a malformed packet
			// (n of 0) is not sent but still clears first.
			size_t n = build_video_packet(c, rtp, len, first, pos >= length, packet);
			first = false;
			if (n && send(packet, n) < 0)
				return -1;
		} else if (send(rtp, len) < 0) {
			return -1;
		}
	}
	// This is reached even when the walk stopped early on a bad length, but not when send failed.
	frame_sent(c, stream);
	return (int)pos;
}

AVCodecContext *describe_codec(int codec_id)
{
	// The codec parameters are fixed here, not read from the encoder: 1920x1080 at 1/60 for video,
	// and 48 kHz stereo 16-bit for audio.
	AVCodecContext *cc = avcodec_alloc_context3(nullptr);
	if (!cc)
		return nullptr;
	cc->codec_id = (enum AVCodecID)codec_id;
	if (codec_id == AV_CODEC_ID_H264) {
		cc->codec_type = AVMEDIA_TYPE_VIDEO;
		cc->width = 1920;
		cc->height = 1080;
		cc->time_base = AVRational{1, 60};
		cc->pix_fmt = AV_PIX_FMT_YUV420P;
		cc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
	} else {
		cc->codec_type = AVMEDIA_TYPE_AUDIO;
		cc->sample_rate = 48000;
		av_channel_layout_default(&cc->ch_layout, 2);
		cc->sample_fmt = AV_SAMPLE_FMT_S16;
		cc->bit_rate = 128000;
		cc->time_base = AVRational{1, 48000};
	}
	return cc;
}

} // namespace

struct AVFormatContext *rtp_context_new(void)
{
	// The RTP output format must be present in the linked libavformat; the new context only gets
	// it as oformat, with no stream or I/O yet.
	const AVOutputFormat *fmt = av_guess_format("rtp", nullptr, nullptr);
	if (!fmt) {
		blog(LOG_ERROR, "RTP not supported.\n");
		return nullptr;
	}
	AVFormatContext *ctx = avformat_alloc_context();
	if (!ctx) {
		blog(LOG_ERROR, "create avformat context failed.\n");
		return nullptr;
	}
	ctx->oformat = fmt;
	return ctx;
}

int rtsp_stream_setup(struct rtsp_client *c, int stream, int codec_id)
{
	if (stream < 0 || stream > 1) {
		blog(LOG_ERROR, "invalid stream index (%d > %d)\n", stream, 1);
		return -1;
	}
	if (codec_id != AV_CODEC_ID_H264 && codec_id != AV_CODEC_ID_OPUS) {
		blog(LOG_ERROR, "invalid codec (%d)\n", codec_id);
		return -1;
	}
	struct rtsp_media_stream *m = &c->media[stream];
	if (m->muxer) {
		blog(LOG_ERROR, "duplicated setup to an existing stream (%d)\n", stream);
		return -1;
	}
	AVFormatContext *ctx = rtp_context_new();
	if (!ctx)
		return -1;
	// The configured packet size is kept only when it is positive and below max_packet_size: with
	// a max of 1400, 0 or 1500 gives 1400 and 1200 gives 1200.
	int configured = ctx->packet_size;
	ctx->packet_size = configured > 0 && (uint32_t)configured < c->max_packet_size
				   ? configured
				   : (int)c->max_packet_size;
	blog(LOG_INFO, "RTP: packet size set to %d (configured: %d)\n", ctx->packet_size,
	     configured);
	m->muxer = ctx;

	// The muxer writes through an AVIO buffer of max_packet_size bytes into run_write, with the
	// stream's run as its opaque pointer.
	uint8_t *buffer = (uint8_t *)av_malloc(c->max_packet_size);
	m->muxer_io = buffer ? avio_alloc_context(buffer, (int)c->max_packet_size, 1, &m->run,
						  nullptr, run_write, nullptr)
			     : nullptr;
	// Without an I/O context the buffer has no owner, so it is freed here; m->muxer is already
	// set, so rtsp_stream_free releases the format context.
	if (!m->muxer_io) {
		av_free(buffer);
		blog(LOG_ERROR, "cannot open dynamic packet buffer\n");
		rtsp_stream_free(c, stream);
		return -1;
	}
	m->muxer_io->max_packet_size = (int)c->max_packet_size;
	ctx->pb = m->muxer_io;
	blog(LOG_INFO, "RTP: Dynamic buffer opened, max_packet_size=%d.\n", (int)c->max_packet_size);

	// Only UDP delivery (lower_transport 0) needs its own ports; interleaved media goes over the
	// carrier.
	if (m->lower_transport == 0 && rtp_open_port(c, stream) != 0) {
		blog(LOG_ERROR, "RTP: open ports failed - %s\n", strerror(errno));
		rtsp_stream_free(c, stream);
		return -1;
	}

	AVStream *st = avformat_new_stream(ctx, nullptr);
	if (!st) {
		blog(LOG_ERROR, "Cannot create new stream (%d)\n", stream);
		rtsp_stream_free(c, stream);
		return -1;
	}
	// The RTP muxer carries this one stream, so rtp_write_packet writes with stream_index 0.
	st->id = 0;
	m->muxer_stream = st;
	m->codec_ctx = describe_codec(codec_id);
	if (!m->codec_ctx || avcodec_parameters_from_context(st->codecpar, m->codec_ctx) < 0) {
		if (stream == 1)
			fprintf(stderr, "# audio-encoder: cannot allocate context\n");
		blog(LOG_ERROR, "Cannot init encoder\n");
		rtsp_stream_free(c, stream);
		return -1;
	}
	st->time_base = m->codec_ctx->time_base;

	AVDictionary *options = nullptr;
	// skip_rtcp keeps the muxer from emitting RTCP sender reports, so runs hold RTP packets only.
	av_dict_set(&options, "rtpflags", "skip_rtcp", 0);
	int ret = avformat_write_header(ctx, &options);
	av_dict_free(&options);
	if (ret < 0) {
		blog(LOG_ERROR, "Cannot write stream id %d.\n", stream);
		rtsp_stream_free(c, stream);
		return -1;
	}
	// From here on, rtsp_stream_free writes the trailer before it frees the muxer.
	m->muxer_started = true;
	// Whatever the header flushed into the run is dropped, so the first media run starts empty.
	avio_flush(ctx->pb);
	m->run.len = 0;
	return 0;
}

void rtsp_stream_free(struct rtsp_client *c, int stream)
{
	struct rtsp_media_stream *m = &c->media[stream];
	if (m->muxer) {
		if (m->muxer_started)
			av_write_trailer(m->muxer);
		m->muxer_started = false;
		// pb is detached because the I/O context and its buffer are freed separately below, the
		// buffer first and then the context.
		m->muxer->pb = nullptr;
		avformat_free_context(m->muxer);
		m->muxer = nullptr;
	}
	// The muxer and the I/O context are each checked before they are freed, so a stream that
	// failed part-way through setup can be freed here.
	m->muxer_stream = nullptr;
	if (m->muxer_io) {
		av_freep(&m->muxer_io->buffer);
		avio_context_free(&m->muxer_io);
	}
	avcodec_free_context(&m->codec_ctx);
	udp_batch_free(&m->batch);
	bfree(m->run.data);
	memset(&m->run, 0, sizeof(m->run));
}

int rtp_write_packet(const char *name, struct rtsp_client *c, int stream,
		     const struct encoder_packet *packet)
{
	struct rtsp_media_stream *m = &c->media[stream];
	// A stream without a muxer was never set up, and its packet is skipped as a success.
	if (!m->muxer)
		return 0;
	AVPacket *pkt = av_packet_alloc();
	if (!pkt) {
		blog(LOG_ERROR, "%s: buffer allocation failed.\n", name);
		return -1;
	}
	pkt->data = packet->data;
	pkt->size = (int)packet->size;
	pkt->stream_index = 0;
	pkt->pts = packet->pts;
	pkt->dts = packet->dts;
	/* RTP time stamps run on the stream's clock (90 kHz for video). */
	if (packet->timebase_num > 0 && packet->timebase_den > 0)
		av_packet_rescale_ts(pkt, AVRational{packet->timebase_num, packet->timebase_den},
				     m->muxer_stream->time_base);
	if (packet->keyframe)
		pkt->flags |= AV_PKT_FLAG_KEY;
	// The run is emptied before the write, so afterwards it holds only this packet's RTP packets.
	m->run.len = 0;
	int ret = av_write_frame(m->muxer, pkt);
	av_packet_free(&pkt);
	if (ret < 0) {
		blog(LOG_INFO, "%s: write failed.\n", name);
		return -1;
	}
	// The flush pushes what is left in the AVIO buffer through run_write, which completes the run
	// before delivery.
	avio_flush(m->muxer->pb);
	if (m->lower_transport == 0) {
		if (rtp_send_udp(c, stream, m->run.data, m->run.len) < 0) {
			blog(LOG_INFO, "%s: RTP write failed.\n", name);
			return -1;
		}
	} else if (rtsp_send_nv_video(c, stream, m->run.data, m->run.len) < 0) {
		blog(LOG_INFO, "%s: RTSP write failed.\n", name);
		return -1;
	}
	m->run.len = 0;
	return 0;
}

int rtp_send_udp(struct rtsp_client *c, int stream, const uint8_t *run, size_t length)
{
	struct rtsp_media_stream *m = &c->media[stream];
	if (!m->udp_socket)
		return -1;
	if (!run)
		return 0;
	// A run shorter than one length prefix holds no packet; its length is reported as walked, and
	// nothing is sent.
	if (length < 4)
		return (int)length;
	// This is a copy of the stored address, so setting the stream's client port leaves the client
	// unchanged; other address families keep their port.
	struct sockaddr_storage to = stream == 0 ? c->video_addr : c->audio_addr;
	uint16_t port = htons(m->client_port);
	if (to.ss_family == AF_INET)
		((struct sockaddr_in *)&to)->sin_port = port;
	else if (to.ss_family == AF_INET6)
		((struct sockaddr_in6 *)&to)->sin6_port = port;
	/* The frame's datagrams leave together, paced, once all are built. */
	int walked = walk_run(c, stream, run, length, [&](const uint8_t *bytes, size_t n) {
		return udp_batch_add(&m->batch, bytes, n);
	});
	// The batch is flushed even when an add failed, so datagrams added before the failure still
	// leave, while the result stays -1.
	udp_batch_flush(&m->batch, g_socket_get_fd(m->udp_socket), &to);
	return walked;
}

int rtsp_send_nv_video(struct rtsp_client *c, int stream, const uint8_t *run, size_t length)
{
	uint8_t frame[4 + RTP_PACKET_ROOM];
	return walk_run(c, stream, run, length, [&](const uint8_t *bytes, size_t n) {
		// The interleaved frame is '$', then channel 0 for video or 2 for audio, then the length
		// as 16 bits big-endian, then the RTP packet.
		frame[0] = '$';
		frame[1] = (uint8_t)(stream * 2);
		frame[2] = (uint8_t)(n >> 8);
		frame[3] = (uint8_t)n;
		memcpy(frame + 4, bytes, n);
		int written = rtsp_client_write_media(c, frame, n + 4, stream);
		// A short write counts as a failure.
		return written == (int)(n + 4) ? 0 : -1;
	});
}

/* Writes on the client's carrier, whatever its state. Media goes to a
 * framed carrier's queue as media: dropped for a peer that does not keep
 * up, which costs only that peer. */
static int carrier_write(struct rtsp_client *c, const uint8_t *bytes, size_t length, int channel,
			 bool media)
{
	if (carrier_write_hook)
		return carrier_write_hook(c, bytes, length, channel);
	int ret;
	switch (c->kind) {
	case RTSP_KIND_TCP:
		if (media)
			return tcp_server_send_media((GSocketConnection *)c->stream, bytes, length);
		return tcp_server_send((GSocketConnection *)c->stream, bytes, length, 5);
	// A stream client uses its GIOStream when it has one, and otherwise its ENet peer on the given
	// channel; an ENet client always uses its own channel.
	case RTSP_KIND_STREAM:
		if (c->stream && media)
			return nice_server_send_media((GIOStream *)c->stream, bytes, length);
		if (c->stream)
			return nice_server_send((GIOStream *)c->stream, bytes, length, 5);
		ret = enet_server_send(-1, c->peer, (uint8_t)channel, bytes, length);
		break;
	case RTSP_KIND_ENET:
		ret = enet_server_send(-1, c->peer, c->channel, bytes, length);
		break;
	default:
		return -1;
	}
	// The ENet send only reports success or failure, so a success is reported as the full length.
	return ret < 0 ? -1 : (int)length;
}

int rtsp_client_write(struct rtsp_client *c, const uint8_t *bytes, size_t length, int channel)
{
	if (rtsp_client_is_closed(c))
		return -1;
	return carrier_write(c, bytes, length, channel, false);
}

int rtsp_client_write_media(struct rtsp_client *c, const uint8_t *bytes, size_t length,
			    int channel)
{
	if (rtsp_client_is_closed(c))
		return -1;
	return carrier_write(c, bytes, length, channel, true);
}

int rtsp_client_write_reply(struct rtsp_client *c, const uint8_t *bytes, size_t length)
{
	// A reply goes out on channel 0 even after the client has closed, unlike rtsp_client_write and
	// rtsp_client_write_media.
	return carrier_write(c, bytes, length, 0, false);
}

void rtsp_media_set_carrier_write(rtsp_carrier_write_fn write)
{
	carrier_write_hook = write;
}

int rtsp_feed_packet(const char *name, int stream, struct encoder_packet *packet)
{
	struct rtsp_client *clients[RTSP_MAX_CLIENTS];
	// The snapshot holds a reference to each live client, so none is freed while media is written;
	// the references are released at the end.
	int count = rtsp_client_snapshot(clients, nullptr, nullptr);
	uint8_t message[SERVER_MESSAGE_MAX + 4];
	for (int i = 0; i < count; i++) {
		struct rtsp_client *c = clients[i];
		/* A client torn down gets no more media, on UDP either. */
		if (c->error || rtsp_client_is_closed(c))
			continue;
		/* A guest gets what shows its own desktop only. */
		if (guest_view_passes(c, stream, packet) && rtp_write_packet(name, c, stream, packet) < 0)
			c->error = 1;
		// Only audio packets carry the pending server message, taken once per packet and written
		// on channel 1.
		if (c->error || stream != 1)
			continue;
		size_t n = rtsp_client_take_message(c, message);
		if (n && rtsp_client_write(c, message, n, 1) < 0)
			c->error = 1;
	}
	rtsp_client_snapshot_release(clients, count);
	// Failures mark the client through error instead of through the result, which is always 0.
	return 0;
}
