#include "guest_view.h"

#include "control.h"
#include "rtsp_client.h"
#include "secure_mode.h"

#include <util/platform.h>

#include <atomic>

namespace {

std::atomic<int64_t> view_since{0};
std::atomic<uint64_t> last_key_request{0};

/* libobs puts the encoder's first packet at the first frame's time; an
 * encoder whose first packet is decoded before it is shown (B-frames) puts
 * its frames up to a few frames late. Frames this close after the opening
 * are not taken. */
const int64_t opening_margin_ns = 100 * 1000000LL;
/* A guest waiting for a key frame asks at most this often. */
const uint64_t key_request_interval_ns = 250 * 1000000ULL;

void ask_key_frame(void)
{
	uint64_t now = os_gettime_ns();
	uint64_t last = last_key_request.load();
	if (now - last >= key_request_interval_ns && last_key_request.compare_exchange_strong(last, now))
		control_request_key_frame();
}

} // namespace

void guest_view_open(void)
{
	view_since.store((int64_t)os_gettime_ns());
	/* The guest's first picture: a key frame of the private desktop. */
	ask_key_frame();
}

void guest_view_close(void)
{
	view_since.store(0);
}

int64_t guest_view_since(void)
{
	return view_since.load();
}

bool rtsp_client_is_guest(const struct rtsp_client *c)
{
	return c->time_limited && (c->player == 0 || is_secure_mode());
}

int64_t guest_view_packet_time(const struct encoder_packet *p)
{
	int64_t us = p->dts_usec;
	if (p->pts != p->dts && p->timebase_num > 0 && p->timebase_den > 0)
		us += (p->pts - p->dts) * 1000000 * p->timebase_num / p->timebase_den;
	return us * 1000;
}

bool guest_view_passes(struct rtsp_client *c, int stream, const struct encoder_packet *p)
{
	if (!rtsp_client_is_guest(c))
		return true;
	int64_t since = view_since.load();
	bool shows = since && guest_view_packet_time(p) > since + opening_margin_ns;
	if (stream != 0)
		return shows;
	if (!shows) {
		c->guest_view_since = 0;
		return false;
	}
	if (c->guest_view_since != since) {
		/* Frames before this one were not sent: start at a key frame. */
		c->guest_view_since = 0;
		if (!p->keyframe) {
			ask_key_frame();
			return false;
		}
		c->guest_view_since = since;
	}
	return true;
}
