// libFuzzer target: RTSP requests, interleaved feedback and the client's own
// SDP lines, each input given to a fresh client of the kind its first byte
// picks, then once more as a second request of the same client.
#include "rtsp_client.h"
#include "rtsp_media.h"

#include <stddef.h>
#include <stdint.h>

static int no_carrier(rtsp_client *, const uint8_t *, size_t n, int)
{
	return (int)n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool ready = false;
	if (!ready) {
		rtsp_media_set_carrier_write(no_carrier);
		ready = true;
	}
	if (size < 1)
		return 0;
	rtsp_client *c = data[0] & 1 ? rtsp_client_new_tcp(nullptr, nullptr, 0)
				     : rtsp_client_new(nullptr, 0);
	if (!c)
		return 0;
	rtsp_handle_command(c, data + 1, size - 1);
	rtsp_client_flush(c);
	rtsp_handle_command(c, data + 1, size - 1);
	rtsp_client_flush(c);
	rtsp_viewport wish;
	rtsp_read_client_sdp(c, data + 1, size - 1, &wish);
	rtsp_client_close(c);
	return 0;
}
