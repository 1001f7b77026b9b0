#include "guest_view.h"

#include "control.h"
#include "desk.h"
#include "rtsp_client.h"
#include "secure_mode.h"

#include <util/platform.h>

#include <atomic>
#include <mutex>

namespace {

/* The view: closed, waiting for the capture, or open from `since` on.
 * While it waits the desk layer is asked once a frame: asked_frame is the
 * due time of the last video frame a packet of which asked. view_mutex is
 * never held while waiting on X. */
std::mutex view_mutex;
bool waiting;
int64_t since;
int64_t asked_frame;
std::atomic<uint64_t> last_key_request{0};

/* A guest waiting for a key frame asks at most this often. */
const uint64_t key_request_interval_ns = 250 * 1000000ULL;

void ask_key_frame(void)
{
	uint64_t now = os_gettime_ns();
	uint64_t last = last_key_request.load();
	if (now - last >= key_request_interval_ns && last_key_request.compare_exchange_strong(last, now))
		control_request_key_frame();
}

/* The view's opening; a waiting view opens once the capture has told. The
 * desk layer is asked when `ask`, for a video packet only when it is the
 * first of its frame (frame_time, its due time; 0: any call): a frame's
 * packets share one answer, and once there it holds for every frame
 * after. Neither question waits on X (the send thread serves every player):
 * the capture's word is what the desk layer's watcher has read of it, so a
 * stalled or grabbed default display only delays the opening. */
int64_t current_since(bool ask, int64_t frame_time)
{
	std::lock_guard<std::mutex> lock(view_mutex);
	bool new_frame = ask && (frame_time == 0 || frame_time != asked_frame);
	if (new_frame && frame_time)
		asked_frame = frame_time;
	/* The word holds only while its publication does: once another
	 * desktop may be shown in its place, the view is closed until the
	 * next opening. A lost publication is known here before any frame
	 * rendered after the loss: the X server tells the publisher first,
	 * and the held check reads what it told from the publisher's own
	 * connection, on this thread. */
	bool held = !new_frame || plat::desk_input_held();
	if (since && !held) {
		since = 0;
		waiting = false;
	}
	if (waiting && new_frame && held) {
		uint64_t told = plat::desk_input_shown_since();
		if (told) {
			since = (int64_t)told;
			waiting = false;
			/* The guest's first picture: a key frame of the private
			 * desktop. */
			ask_key_frame();
		}
	}
	return since;
}

/* Half a frame: the packet's time is its frame's due time to within a few
 * microseconds (libobs' microseconds and rounding), and frames are a whole
 * frame apart. */
int64_t half_frame_ns(const struct encoder_packet *p)
{
	if (p->type != OBS_ENCODER_VIDEO || p->timebase_num <= 0 || p->timebase_den <= 0)
		return 0;
	return (int64_t)p->timebase_num * 1000000000LL / p->timebase_den / 2;
}

} // namespace

void guest_view_open(void)
{
	std::lock_guard<std::mutex> lock(view_mutex);
	since = 0;
	waiting = true;
	asked_frame = 0;
}

void guest_view_close(void)
{
	std::lock_guard<std::mutex> lock(view_mutex);
	since = 0;
	waiting = false;
}

int64_t guest_view_since(void)
{
	/* Read from the X server now, outside the view's lock. */
	plat::desk_input_shown_read();
	return current_since(true, 0);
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
	int64_t packet_time = guest_view_packet_time(p);
	/* Audio does not ask: the next video frame does. */
	int64_t open_since = current_since(stream == 0, packet_time);
	bool shows = open_since && packet_time + half_frame_ns(p) >= open_since;
	if (stream != 0)
		return shows;
	if (!shows) {
		c->guest_view_since = 0;
		return false;
	}
	if (c->guest_view_since != open_since) {
		/* Frames before this one were not sent: start at a key frame. */
		c->guest_view_since = 0;
		if (!p->keyframe) {
			ask_key_frame();
			return false;
		}
		c->guest_view_since = open_since;
	}
	return true;
}
