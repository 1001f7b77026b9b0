#include "rtsp_media.h"

int rtsp_feed_packet(const char *name, int stream_index, struct encoder_packet *packet)
{
	return 0;
}
