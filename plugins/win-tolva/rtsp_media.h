/* The RTP media path: packets of the send thread to every RTSP client. */
#pragma once

#include <obs-module.h>

int rtsp_feed_packet(const char *name, int stream_index, struct encoder_packet *packet);
