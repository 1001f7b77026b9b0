/* The host's video encoders on libavcodec: H.264 through libx264 and, when
 * libavcodec has it, HEVC through libx265. They accept live updates of
 * keyint_sec (key-frame interval in seconds, 0 for every 250 frames) and
 * force_idr (the next packet is a key frame). */
#pragma once

#define TOLVA_H264_ENCODER_ID "tolva_x264"
#define TOLVA_HEVC_ENCODER_ID "tolva_x265"

struct encoder_frame;
struct encoder_packet;

void video_encoder_register(void);
/* Called on the encoder's thread with every packet as it is handed to
 * libobs (NULL: none); for measurements. */
void video_encoder_set_packet_hook(void (*hook)(const struct encoder_packet *packet));
/* Called on the encoder's thread with every frame before it is encoded
 * (NULL: none); for measurements. */
void video_encoder_set_frame_hook(void (*hook)(const struct encoder_frame *frame));
/* libavcodec can encode HEVC (libx265). */
bool video_encoder_hevc_available(void);
