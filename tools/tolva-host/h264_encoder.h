/* The host's H.264 encoder on libavcodec's libx264. It accepts live updates
 * of keyint_sec (key-frame interval in seconds, 0 for every 250 frames) and
 * force_idr (the next packet is a key frame). */
#pragma once

#define TOLVA_H264_ENCODER_ID "tolva_x264"

void h264_encoder_register(void);
