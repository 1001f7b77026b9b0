#include "rtsp_media.h"

int rtsp_feed_packet(const char *name, int stream_index, struct encoder_packet *packet)
{
	return 0;
}

int rtsp_send_message_to_others(uint32_t, const uint8_t *, uint32_t length, int32_t)
{
	return length >= 8192 ? -1 : 0;
}

int rtsp_send_message_to_player(uint32_t, const uint8_t *, uint32_t length, int32_t)
{
	return length >= 8192 ? -1 : 0;
}
