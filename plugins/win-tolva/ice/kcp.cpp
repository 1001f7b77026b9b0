// KCP engine. Plain C interface (kcp.h); no C++ run-time is needed, so the
// static library links into C programs as well.
#include "kcp.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct KcpSegment {
	KcpSegment *prev, *next;
	uint32_t conv, cmd, frg, wnd, ts, sn, una, len, resendts, rto, fastack, xmit;
	// Pacing's record of the moment of the last transmission: bytes
	// delivered and when the last of them was, and whether the sender had
	// run short of data then.
	uint64_t sent_delivered;
	uint32_t sent_delivered_ts;
	uint32_t sent_app_limited;
	char data[1];
};

namespace {

const uint32_t RTO_NODELAY_MIN = 30;
const uint32_t RTO_MIN = 100;
const uint32_t RTO_DEFAULT = 200;
const uint32_t RTO_MAX = 60000;
const uint32_t WND_SND = 32;
const uint32_t WND_RCV = 128; // also the most segments of one message, exclusive
const uint32_t MTU_DEFAULT = 1400;
const uint32_t INTERVAL_DEFAULT = 100;
const uint32_t DEADLINK = 20;
const uint32_t THRESH_INIT = 2;
const uint32_t THRESH_MIN = 2;
const uint32_t PROBE_INIT = 7000;
const uint32_t PROBE_LIMIT = 120000;
const int FASTACK_LIMIT = 5;
const uint32_t CHECK_SOONEST = 10; // kcp_check never asks for an update sooner
const uint32_t ACKBLOCK_MAX = 1u << 24;

void *(*kcp_malloc_hook)(size_t) = nullptr;
void (*kcp_free_hook)(void *) = nullptr;

void *kcp_malloc(size_t size)
{
	return kcp_malloc_hook ? kcp_malloc_hook(size) : malloc(size);
}

void kcp_free(void *ptr)
{
	if (kcp_free_hook)
		kcp_free_hook(ptr);
	else
		free(ptr);
}

int32_t time_diff(uint32_t later, uint32_t earlier)
{
	return (int32_t)(later - earlier);
}

uint32_t min_u32(uint32_t a, uint32_t b)
{
	return a < b ? a : b;
}

uint32_t max_u32(uint32_t a, uint32_t b)
{
	return a > b ? a : b;
}

uint32_t bound_u32(uint32_t lower, uint32_t value, uint32_t upper)
{
	return min_u32(max_u32(lower, value), upper);
}

KcpSegment *segment_new(uint32_t len)
{
	auto *seg = (KcpSegment *)kcp_malloc(offsetof(KcpSegment, data) + (size_t)len + 1);
	if (seg) {
		memset(seg, 0, offsetof(KcpSegment, data));
		seg->len = len;
	}
	return seg;
}

// ---- queues ----

void queue_insert_after(KcpQueue *q, KcpSegment *pos, KcpSegment *seg)
{
	seg->prev = pos;
	seg->next = pos ? pos->next : q->first;
	if (seg->next)
		seg->next->prev = seg;
	else
		q->last = seg;
	if (pos)
		pos->next = seg;
	else
		q->first = seg;
}

void queue_append(KcpQueue *q, KcpSegment *seg)
{
	queue_insert_after(q, q->last, seg);
}

void queue_remove(KcpQueue *q, KcpSegment *seg)
{
	if (seg->prev)
		seg->prev->next = seg->next;
	else
		q->first = seg->next;
	if (seg->next)
		seg->next->prev = seg->prev;
	else
		q->last = seg->prev;
	seg->prev = seg->next = nullptr;
}

void queue_free(KcpQueue *q)
{
	while (q->first) {
		KcpSegment *seg = q->first;
		queue_remove(q, seg);
		kcp_free(seg);
	}
}

// ---- encoding ----

char *encode8(char *p, uint32_t v)
{
	*p++ = (char)(v & 0xFF);
	return p;
}

char *encode16(char *p, uint32_t v)
{
	p = encode8(p, v);
	return encode8(p, v >> 8);
}

char *encode32(char *p, uint32_t v)
{
	p = encode16(p, v);
	return encode16(p, v >> 16);
}

uint32_t decode8(const char *p)
{
	return (uint8_t)p[0];
}

uint32_t decode16(const char *p)
{
	return decode8(p) | decode8(p + 1) << 8;
}

uint32_t decode32(const char *p)
{
	return decode16(p) | decode16(p + 2) << 16;
}

char *encode_segment(char *p, const KcpSegment *seg)
{
	p = encode32(p, seg->conv);
	p = encode8(p, seg->cmd);
	p = encode8(p, seg->frg);
	p = encode16(p, seg->wnd);
	p = encode32(p, seg->ts);
	p = encode32(p, seg->sn);
	p = encode32(p, seg->una);
	return encode32(p, seg->len);
}

// ---- logging and output ----

bool can_log(const KcpControlBlock *kcp, int mask)
{
	return (kcp->logmask & mask) && kcp->writelog;
}

__attribute__((format(printf, 3, 4))) void kcp_log(KcpControlBlock *kcp, int mask, const char *fmt, ...)
{
	if (!can_log(kcp, mask))
		return;
	char text[1024];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	kcp->writelog(text, kcp, kcp->user);
}

void kcp_output(KcpControlBlock *kcp, const char *data, long size)
{
	if (size <= 0)
		return;
	kcp_log(kcp, KCP_LOG_OUTPUT, "[RO] %ld bytes", size);
	if (kcp->output)
		kcp->output(data, (int)size, kcp, kcp->user);
}

// ---- pacing ----
//
// A sender's pacing, off unless kcp_set_pacing turns it on. The engine then
// measures the path instead of trusting its fixed window: every
// acknowledgement gives a delivery rate (bytes acknowledged since the
// segment left, over the time they took) and a round trip. The bandwidth is
// the highest rate of the last rounds (a round: until a segment sent after
// the round began is acknowledged); the round trip is the smallest of the
// last ten seconds. New segments leave only as fast as the bandwidth times
// a gain (a quarter above it for one round in eight, a quarter below the
// next, at it otherwise; twice it while the estimate still grows at the
// start), and what is unacknowledged stays within one and a half times the
// bandwidth times the round trip and an interval. Without it, a full
// window leaves at once at every flush: on a path slower than the window,
// the bottleneck's queue grows until round trips outgrow the
// retransmission timer, and every segment that waits there is sent again,
// which fills the queue more. The window and the peer's window still bound
// what is sent, as without pacing.
//
// A rate measured while the sender had nothing more to send says only that
// the path carries at least that much: it may raise the estimate, never
// lower it, and it never ends the start.

const uint32_t PACE_ROUNDS = 10;       // rounds a rate is remembered
const uint32_t PACE_RTT_KEEP = 10000;  // ms a smallest round trip stands
const uint32_t PACE_FIRST_WINDOW = 32; // segments a round trip at the start
const uint32_t PACE_LEAST_WINDOW = 4;  // segments
const uint32_t PACE_START_ROUNDS = 3;  // rounds without growth end the start
const double PACE_START_GAIN = 2.0;
const double PACE_WINDOW_GAIN = 1.5;
const uint32_t PACE_RESEND_ROUND_TRIPS = 3;
const double PACE_GAINS[] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
const uint32_t PACE_PHASES = sizeof(PACE_GAINS) / sizeof(PACE_GAINS[0]);

} // namespace

struct KcpPacer {
	uint64_t delivered;      // bytes acknowledged
	uint32_t delivered_ts;   // when the last of them were
	uint64_t app_limited_to; // what is sent before this much is delivered ran short of data
	uint64_t round_end;      // a segment sent after this much was delivered ends the round
	uint32_t round;
	struct {
		uint32_t round;
		double rate; // bytes a millisecond
	} rates[PACE_ROUNDS];
	double rate;             // the highest of rates[]
	uint32_t min_rtt, min_rtt_ts;
	bool have_rtt;
	bool starting;           // the estimate still grows fast
	double start_rate;       // the estimate when growth was last seen
	uint32_t start_round;    // the last round the start was judged in
	uint32_t start_flat;     // judged rounds without growth since
	uint32_t phase;
	double tokens;           // bytes that may leave now
	uint32_t tokens_ts;
	// The newest rate of the datagram being taken.
	bool have_sample;
	double sample_rate;
	uint32_t sample_interval;
	bool sample_app_limited;
	uint64_t sample_sent_delivered;
};

namespace {

uint32_t segment_wire_size(const KcpSegment *seg)
{
	return seg->len + KCP_OVERHEAD;
}

// The rate new segments leave at, bytes a millisecond. At the start it is at
// least a first window a round trip.
double pace_rate(const KcpControlBlock *kcp)
{
	const KcpPacer *p = kcp->pacer;
	double rate = p->rate;
	if (p->starting) {
		int32_t rtt = kcp->rx_srtt > 0 ? kcp->rx_srtt : (int32_t)kcp->rx_rto;
		double first = (double)PACE_FIRST_WINDOW * (kcp->mss + KCP_OVERHEAD) / (rtt > 0 ? rtt : 1);
		if (rate < first)
			rate = first;
		return rate * PACE_START_GAIN;
	}
	return rate * PACE_GAINS[p->phase];
}

// Segments that may be in flight.
uint32_t pace_window(const KcpControlBlock *kcp)
{
	const KcpPacer *p = kcp->pacer;
	if (p->rate <= 0 || !p->have_rtt)
		return PACE_FIRST_WINDOW;
	// The peer acknowledges once an interval: that much more is in flight
	// before an acknowledgement can come back.
	double gain = p->starting ? PACE_START_GAIN : PACE_WINDOW_GAIN;
	double bytes = gain * p->rate * (double)(p->min_rtt + kcp->interval);
	double segments = bytes / (double)(kcp->mss + KCP_OVERHEAD) + 1;
	if (p->starting && segments < PACE_FIRST_WINDOW)
		segments = PACE_FIRST_WINDOW;
	return segments > 1e6 ? 1000000u : max_u32((uint32_t)segments, PACE_LEAST_WINDOW);
}

// Adds what the time since the last flush allows. A sender that could not
// send keeps at most an interval's worth: enough for a frame after a pause
// to leave at once, too little to flood the bottleneck after a stall.
void pace_refill(KcpControlBlock *kcp)
{
	KcpPacer *p = kcp->pacer;
	double rate = pace_rate(kcp);
	int32_t elapsed = time_diff(kcp->current, p->tokens_ts);
	if (elapsed > 0)
		p->tokens += rate * elapsed;
	p->tokens_ts = kcp->current;
	double most = rate * kcp->interval;
	double least = 2.0 * (kcp->mss + KCP_OVERHEAD);
	double cap = most > least ? most : least;
	if (p->tokens > cap)
		p->tokens = cap;
}

// Before the segments of a flush leave: when the sender has nothing more
// to send and room to send it, what leaves until all that is in flight now
// is acknowledged is limited by the sender, not by the path.
void pace_short_of_data(KcpControlBlock *kcp, uint32_t window)
{
	KcpPacer *p = kcp->pacer;
	if (kcp->snd_queue.first || time_diff(kcp->snd_nxt, kcp->snd_una + window) >= 0 || p->tokens <= 0)
		return;
	uint64_t in_flight = 0;
	for (const KcpSegment *seg = kcp->snd_buf.first; seg; seg = seg->next)
		in_flight += segment_wire_size(seg);
	p->app_limited_to = p->delivered + in_flight + 1;
}

// A paced sender keeps the queue at the bottleneck short, but its round
// trips still vary by the peer's acknowledgement interval, by what its own
// probing queued and by the segments lost before it: a segment is sent
// again on its timer no sooner than three smoothed round trips after it
// left. With the ten milliseconds above the round trip that the players'
// settings give, a fifth of what a paced sender sent on a link of 10 Mbit/s
// went twice, and every copy delayed the segments behind it. Losses are
// still found at the next acknowledgement of a later segment.
uint32_t pace_resend_floor(const KcpControlBlock *kcp)
{
	// A peer's time stamps can make the round trip as long as 2^31 ms: no
	// longer than the longest timer.
	uint64_t srtt = kcp->rx_srtt > 0 ? (uint64_t)kcp->rx_srtt : 0;
	uint64_t floor = PACE_RESEND_ROUND_TRIPS * srtt;
	return floor < RTO_MAX ? (uint32_t)floor : RTO_MAX;
}

// A segment that later segments' acknowledgements show lost is sent again
// once; again only when its last copy has had a round trip to be
// acknowledged.
bool pace_may_resend_fast(const KcpControlBlock *kcp, const KcpSegment *seg)
{
	return time_diff(kcp->current, seg->ts) >= kcp->rx_srtt;
}

void pace_sent(KcpControlBlock *kcp, KcpSegment *seg, bool first)
{
	KcpPacer *p = kcp->pacer;
	uint32_t floor = kcp->current + pace_resend_floor(kcp);
	if (time_diff(floor, seg->resendts) > 0)
		seg->resendts = floor;
	seg->sent_delivered = p->delivered;
	seg->sent_delivered_ts = p->delivered_ts;
	seg->sent_app_limited = p->app_limited_to > p->delivered;
	if (!first)
		p->tokens -= segment_wire_size(seg);
}

void pace_acked(KcpControlBlock *kcp, const KcpSegment *seg)
{
	KcpPacer *p = kcp->pacer;
	if (!p || seg->xmit == 0)
		return;
	p->delivered += segment_wire_size(seg);
	p->delivered_ts = kcp->current;
	if (seg->sent_delivered >= p->round_end) {
		p->round++;
		p->round_end = p->delivered;
		if (!p->starting)
			p->phase = (p->phase + 1) % PACE_PHASES;
	}
	if (p->have_sample && seg->sent_delivered < p->sample_sent_delivered)
		return;
	int32_t interval = time_diff(kcp->current, seg->sent_delivered_ts);
	if (interval <= 0)
		return;
	p->have_sample = true;
	p->sample_interval = (uint32_t)interval;
	p->sample_rate = (double)(p->delivered - seg->sent_delivered) / interval;
	p->sample_app_limited = seg->sent_app_limited != 0;
	p->sample_sent_delivered = seg->sent_delivered;
}

void pace_rtt(KcpControlBlock *kcp, int32_t rtt)
{
	KcpPacer *p = kcp->pacer;
	if (!p || rtt < 0)
		return;
	if (!p->have_rtt || (uint32_t)rtt <= p->min_rtt ||
	    time_diff(kcp->current, p->min_rtt_ts) > (int32_t)PACE_RTT_KEEP) {
		p->min_rtt = (uint32_t)rtt;
		p->min_rtt_ts = kcp->current;
		p->have_rtt = true;
	}
}

// While the estimate grows by a quarter a round it is still starting;
// three rounds the path limited without that growth end the start, and the
// round below the rate that follows empties what it queued.
void pace_judge_start(KcpPacer *p)
{
	if (!p->starting || p->sample_app_limited || p->round == p->start_round)
		return;
	p->start_round = p->round;
	if (p->rate >= p->start_rate * 1.25) {
		p->start_rate = p->rate;
		p->start_flat = 0;
	} else if (++p->start_flat >= PACE_START_ROUNDS) {
		p->starting = false;
		p->phase = 1;
	}
}

// After a datagram: the newest rate it gave joins the estimate.
void pace_input_done(KcpControlBlock *kcp)
{
	KcpPacer *p = kcp->pacer;
	if (!p || !p->have_sample)
		return;
	p->have_sample = false;
	// A rate over less than a round trip measures a burst, not the path.
	if (!p->have_rtt || p->sample_interval < p->min_rtt)
		return;
	if (p->sample_app_limited && p->sample_rate < p->rate)
		return;
	auto &slot = p->rates[p->round % PACE_ROUNDS];
	if (slot.round != p->round || p->sample_rate > slot.rate) {
		slot.round = p->round;
		slot.rate = p->sample_rate;
	}
	p->rate = 0;
	for (const auto &kept : p->rates)
		if (p->round - kept.round < PACE_ROUNDS && kept.rate > p->rate)
			p->rate = kept.rate;
	pace_judge_start(p);
}

// ---- receiving ----

void update_rtt(KcpControlBlock *kcp, int32_t rtt)
{
	// 64-bit arithmetic: a peer's timestamp can make rtt as large as 2^31.
	int64_t srtt = kcp->rx_srtt, rttval = kcp->rx_rttval;
	if (srtt == 0) {
		srtt = rtt;
		rttval = rtt / 2;
	} else {
		int64_t delta = rtt - srtt;
		if (delta < 0)
			delta = -delta;
		rttval = (3 * rttval + delta) / 4;
		srtt = (7 * srtt + rtt) / 8;
		if (srtt < 1)
			srtt = 1;
	}
	kcp->rx_srtt = (int32_t)srtt;
	kcp->rx_rttval = (int32_t)rttval;
	int64_t step = 4 * rttval > (int64_t)kcp->interval ? 4 * rttval : (int64_t)kcp->interval;
	int64_t rto = srtt + step;
	if (rto > RTO_MAX)
		rto = RTO_MAX;
	kcp->rx_rto = bound_u32(kcp->rx_minrto, (uint32_t)rto, RTO_MAX);
}

void shrink_buf(KcpControlBlock *kcp)
{
	kcp->snd_una = kcp->snd_buf.first ? kcp->snd_buf.first->sn : kcp->snd_nxt;
}

void parse_ack(KcpControlBlock *kcp, uint32_t sn)
{
	if (time_diff(sn, kcp->snd_una) < 0 || time_diff(sn, kcp->snd_nxt) >= 0)
		return;
	for (KcpSegment *seg = kcp->snd_buf.first; seg; seg = seg->next) {
		if (seg->sn == sn) {
			queue_remove(&kcp->snd_buf, seg);
			pace_acked(kcp, seg);
			kcp_free(seg);
			kcp->nsnd_buf--;
			break;
		}
		if (time_diff(sn, seg->sn) < 0)
			break;
	}
}

void parse_una(KcpControlBlock *kcp, uint32_t una)
{
	while (kcp->snd_buf.first && time_diff(una, kcp->snd_buf.first->sn) > 0) {
		KcpSegment *seg = kcp->snd_buf.first;
		queue_remove(&kcp->snd_buf, seg);
		pace_acked(kcp, seg);
		kcp_free(seg);
		kcp->nsnd_buf--;
	}
}

void parse_fastack(KcpControlBlock *kcp, uint32_t sn)
{
	if (time_diff(sn, kcp->snd_una) < 0 || time_diff(sn, kcp->snd_nxt) >= 0)
		return;
	for (KcpSegment *seg = kcp->snd_buf.first; seg; seg = seg->next) {
		if (time_diff(sn, seg->sn) <= 0)
			break;
		seg->fastack++;
	}
}

// A failed allocation drops this acknowledgement: the peer sends the
// segment again and it is acknowledged then.
void ack_push(KcpControlBlock *kcp, uint32_t sn, uint32_t ts)
{
	if (kcp->ackcount >= kcp->ackblock) {
		if (kcp->ackblock >= ACKBLOCK_MAX)
			return;
		uint32_t block = kcp->ackblock ? kcp->ackblock * 2 : 8;
		auto *list = (uint32_t *)kcp_malloc((size_t)block * 2 * sizeof(uint32_t));
		if (!list)
			return;
		if (kcp->acklist) {
			memcpy(list, kcp->acklist, (size_t)kcp->ackcount * 2 * sizeof(uint32_t));
			kcp_free(kcp->acklist);
		}
		kcp->acklist = list;
		kcp->ackblock = block;
	}
	kcp->acklist[kcp->ackcount * 2] = sn;
	kcp->acklist[kcp->ackcount * 2 + 1] = ts;
	kcp->ackcount++;
}

// Drops the fragments of the unfinished message at the end of rcv_queue.
void drop_unfinished_message(KcpControlBlock *kcp)
{
	while (kcp->rcv_queue.last && kcp->rcv_queue.last->frg != 0) {
		KcpSegment *seg = kcp->rcv_queue.last;
		queue_remove(&kcp->rcv_queue, seg);
		kcp_free(seg);
		kcp->nrcv_que--;
	}
}

// Moves the segments that continue rcv_nxt from rcv_buf to rcv_queue.
void move_to_queue(KcpControlBlock *kcp)
{
	while (kcp->rcv_buf.first && kcp->rcv_buf.first->sn == kcp->rcv_nxt &&
	       kcp->nrcv_que < kcp->rcv_wnd) {
		KcpSegment *seg = kcp->rcv_buf.first;
		queue_remove(&kcp->rcv_buf, seg);
		kcp->nrcv_buf--;
		// The fragments of one message count down to 0. A segment that
		// breaks the count shows the unfinished message to be damaged:
		// waiting for its missing fragments would hold back every later
		// message for ever, so it is dropped.
		const KcpSegment *last = kcp->rcv_queue.last;
		if (last && last->frg != 0 && seg->frg != last->frg - 1)
			drop_unfinished_message(kcp);
		queue_append(&kcp->rcv_queue, seg);
		kcp->nrcv_que++;
		kcp->rcv_nxt++;
	}
}

// Stores a received push segment in sequence order; takes ownership.
void parse_data(KcpControlBlock *kcp, KcpSegment *newseg)
{
	uint32_t sn = newseg->sn;
	if (time_diff(sn, kcp->rcv_nxt + kcp->rcv_wnd) >= 0 || time_diff(sn, kcp->rcv_nxt) < 0) {
		kcp_free(newseg);
		return;
	}
	KcpSegment *pos = kcp->rcv_buf.last;
	for (; pos; pos = pos->prev) {
		if (pos->sn == sn) {
			kcp_free(newseg);
			return;
		}
		if (time_diff(sn, pos->sn) > 0)
			break;
	}
	queue_insert_after(&kcp->rcv_buf, pos, newseg);
	kcp->nrcv_buf++;
	move_to_queue(kcp);
}

void handle_push(KcpControlBlock *kcp, const KcpSegment *hdr, const char *payload)
{
	kcp_log(kcp, KCP_LOG_IN_DATA, "input psh: sn=%lu ts=%lu", (unsigned long)hdr->sn,
		(unsigned long)hdr->ts);
	if (time_diff(hdr->sn, kcp->rcv_nxt + kcp->rcv_wnd) >= 0)
		return;
	// A message of more fragments than the receive window can never be
	// completed and would hold back every later one: not accepted.
	if (hdr->frg >= kcp->rcv_wnd)
		return;
	if (time_diff(hdr->sn, kcp->rcv_nxt) < 0) {
		ack_push(kcp, hdr->sn, hdr->ts);
		return;
	}
	// Acknowledged only once it is stored, so that a lack of memory makes
	// the peer send it again instead of losing it.
	KcpSegment *seg = segment_new(hdr->len);
	if (!seg)
		return;
	ack_push(kcp, hdr->sn, hdr->ts);
	seg->conv = hdr->conv;
	seg->cmd = hdr->cmd;
	seg->frg = hdr->frg;
	seg->wnd = hdr->wnd;
	seg->ts = hdr->ts;
	seg->sn = hdr->sn;
	seg->una = hdr->una;
	if (hdr->len)
		memcpy(seg->data, payload, hdr->len);
	parse_data(kcp, seg);
}

size_t max_size(size_t a, size_t b)
{
	return a > b ? a : b;
}

size_t largest_segment(const KcpQueue *q)
{
	size_t largest = 0;
	for (const KcpSegment *seg = q->first; seg; seg = seg->next)
		largest = max_size(largest, seg->len);
	return largest;
}

uint32_t wnd_unused(const KcpControlBlock *kcp)
{
	return kcp->nrcv_que < kcp->rcv_wnd ? kcp->rcv_wnd - kcp->nrcv_que : 0;
}

} // namespace

extern "C" {

void kcp_set_allocator(void *(*new_malloc)(size_t), void (*new_free)(void *))
{
	bool both = new_malloc && new_free;
	kcp_malloc_hook = both ? new_malloc : nullptr;
	kcp_free_hook = both ? new_free : nullptr;
}

KcpControlBlock *kcp_create(uint32_t conv, void *user)
{
	auto *kcp = (KcpControlBlock *)kcp_malloc(sizeof(KcpControlBlock));
	if (!kcp)
		return nullptr;
	memset(kcp, 0, sizeof(*kcp));
	kcp->conv = conv;
	kcp->user = user;
	kcp->mtu = MTU_DEFAULT;
	kcp->mss = kcp->mtu - KCP_OVERHEAD;
	kcp->buffer = (char *)kcp_malloc((size_t)(kcp->mtu + KCP_OVERHEAD) * 3);
	if (!kcp->buffer) {
		kcp_free(kcp);
		return nullptr;
	}
	kcp->ssthresh = THRESH_INIT;
	kcp->rx_rto = RTO_DEFAULT;
	kcp->rx_minrto = RTO_MIN;
	kcp->snd_wnd = WND_SND;
	kcp->rcv_wnd = WND_RCV;
	kcp->rmt_wnd = WND_RCV;
	kcp->interval = INTERVAL_DEFAULT;
	kcp->ts_flush = INTERVAL_DEFAULT;
	kcp->dead_link = DEADLINK;
	kcp->fastlimit = FASTACK_LIMIT;
	return kcp;
}

void kcp_release(KcpControlBlock *kcp)
{
	if (!kcp)
		return;
	queue_free(&kcp->snd_buf);
	queue_free(&kcp->rcv_buf);
	queue_free(&kcp->snd_queue);
	queue_free(&kcp->rcv_queue);
	kcp_free(kcp->buffer);
	kcp_free(kcp->acklist);
	kcp_free(kcp->pacer);
	kcp_free(kcp);
}

void kcp_set_output(KcpControlBlock *kcp, kcp_output_cb output)
{
	kcp->output = output;
}

int kcp_peek_size(const KcpControlBlock *kcp)
{
	const KcpSegment *seg = kcp->rcv_queue.first;
	if (!seg)
		return -1;
	if (seg->frg == 0)
		return (int)seg->len;
	if (kcp->nrcv_que < seg->frg + 1)
		return -1;
	uint64_t length = 0;
	for (; seg; seg = seg->next) {
		length += seg->len;
		if (seg->frg == 0)
			break;
	}
	return length > INT_MAX ? INT_MAX : (int)length;
}

int kcp_recv(KcpControlBlock *kcp, char *buffer, int len)
{
	bool peek = len < 0;
	long space = peek ? -(long)len : len;
	int size = kcp_peek_size(kcp);
	if (size < 0)
		return -2;
	if (size > space)
		return -3;
	bool recover = kcp->nrcv_que >= kcp->rcv_wnd;

	long copied = 0;
	KcpSegment *seg = kcp->rcv_queue.first;
	while (seg) {
		KcpSegment *next = seg->next;
		uint32_t frg = seg->frg;
		if (buffer && seg->len && copied + (long)seg->len <= space)
			memcpy(buffer + copied, seg->data, seg->len);
		copied += seg->len;
		kcp_log(kcp, KCP_LOG_RECV, "recv sn=%lu", (unsigned long)seg->sn);
		if (!peek) {
			queue_remove(&kcp->rcv_queue, seg);
			kcp_free(seg);
			kcp->nrcv_que--;
		}
		if (frg == 0)
			break;
		seg = next;
	}

	move_to_queue(kcp);
	if (recover && kcp->nrcv_que < kcp->rcv_wnd)
		kcp->probe |= KCP_ASK_TELL;
	return size;
}

int kcp_send(KcpControlBlock *kcp, const char *buffer, int len)
{
	if (len < 0 || (len > 0 && !buffer))
		return -1;
	uint32_t mss = kcp->mss;

	// In stream mode the last queued segment is filled up first.
	KcpSegment *old = nullptr;
	uint32_t extend = 0;
	if (kcp->stream && kcp->snd_queue.last && kcp->snd_queue.last->len < mss && len > 0) {
		old = kcp->snd_queue.last;
		extend = min_u32((uint32_t)len, mss - old->len);
	}
	uint32_t rest = (uint32_t)len - extend;
	uint32_t count = rest <= mss ? 1 : (rest + mss - 1) / mss;
	if (old && rest == 0)
		count = 0;
	if (count >= WND_RCV)
		return -2;

	// Every segment first, so that a lack of memory changes nothing.
	KcpQueue parts = {nullptr, nullptr};
	if (old) {
		KcpSegment *seg = segment_new(old->len + extend);
		if (!seg)
			return -2;
		memcpy(seg->data, old->data, old->len);
		memcpy(seg->data + old->len, buffer, extend);
		queue_append(&parts, seg);
	}
	const char *from = buffer ? buffer + extend : nullptr;
	for (uint32_t i = 0; i < count; i++) {
		uint32_t size = min_u32(rest - i * mss, mss);
		KcpSegment *seg = segment_new(size);
		if (!seg) {
			queue_free(&parts);
			return -2;
		}
		if (size)
			memcpy(seg->data, from + (size_t)i * mss, size);
		seg->frg = kcp->stream ? 0 : count - i - 1;
		queue_append(&parts, seg);
	}
	if (old) {
		queue_remove(&kcp->snd_queue, old);
		kcp_free(old);
		kcp->nsnd_que--;
	}
	while (parts.first) {
		KcpSegment *seg = parts.first;
		queue_remove(&parts, seg);
		queue_append(&kcp->snd_queue, seg);
		kcp->nsnd_que++;
	}
	return 0;
}

int kcp_input(KcpControlBlock *kcp, const char *data, long size)
{
	kcp_log(kcp, KCP_LOG_INPUT, "[RI] %d bytes", size > INT_MAX ? INT_MAX : (int)size);
	if (!data || size < (long)KCP_OVERHEAD)
		return -1;

	uint32_t prev_una = kcp->snd_una;
	uint32_t maxack = 0;
	bool acked = false;

	while (size >= (long)KCP_OVERHEAD) {
		KcpSegment hdr;
		hdr.conv = decode32(data);
		hdr.cmd = decode8(data + 4);
		hdr.frg = decode8(data + 5);
		hdr.wnd = decode16(data + 6);
		hdr.ts = decode32(data + 8);
		hdr.sn = decode32(data + 12);
		hdr.una = decode32(data + 16);
		hdr.len = decode32(data + 20);
		data += KCP_OVERHEAD;
		size -= KCP_OVERHEAD;

		if (hdr.conv != kcp->conv)
			return -1;
		if ((uint64_t)hdr.len > (uint64_t)size)
			return -2;
		if (hdr.cmd < KCP_CMD_PUSH || hdr.cmd > KCP_CMD_WINS)
			return -3;
		// The peer cannot have received what was never sent. Taken as it
		// stands, such an una would drop segments still in flight, and the
		// peer would wait for them for ever.
		if (time_diff(hdr.una, kcp->snd_nxt) > 0)
			return -4;

		kcp->rmt_wnd = hdr.wnd;
		parse_una(kcp, hdr.una);
		shrink_buf(kcp);

		switch (hdr.cmd) {
		case KCP_CMD_ACK: {
			int32_t rtt = time_diff(kcp->current, hdr.ts);
			if (rtt >= 0)
				update_rtt(kcp, rtt);
			pace_rtt(kcp, rtt);
			parse_ack(kcp, hdr.sn);
			shrink_buf(kcp);
			if (!acked || time_diff(hdr.sn, maxack) > 0)
				maxack = hdr.sn;
			acked = true;
			kcp_log(kcp, KCP_LOG_IN_ACK, "input ack: sn=%lu rtt=%ld rto=%ld",
				(unsigned long)hdr.sn, (long)rtt, (long)kcp->rx_rto);
			break;
		}
		case KCP_CMD_PUSH:
			handle_push(kcp, &hdr, data);
			break;
		case KCP_CMD_WASK:
			kcp->probe |= KCP_ASK_TELL;
			kcp_log(kcp, KCP_LOG_IN_PROBE, "input probe");
			break;
		case KCP_CMD_WINS:
			kcp_log(kcp, KCP_LOG_IN_WINS, "input wins: %lu", (unsigned long)hdr.wnd);
			break;
		}
		data += hdr.len;
		size -= (long)hdr.len;
	}

	if (acked)
		parse_fastack(kcp, maxack);
	pace_input_done(kcp);

	if (time_diff(kcp->snd_una, prev_una) > 0 && kcp->cwnd < kcp->rmt_wnd) {
		uint32_t mss = kcp->mss;
		if (kcp->cwnd < kcp->ssthresh) {
			kcp->cwnd++;
			kcp->incr += mss;
		} else {
			if (kcp->incr < mss)
				kcp->incr = mss;
			kcp->incr += (mss * mss) / kcp->incr + mss / 16;
			if ((uint64_t)(kcp->cwnd + 1) * mss <= kcp->incr)
				kcp->cwnd = (kcp->incr + mss - 1) / (mss ? mss : 1);
		}
		if (kcp->cwnd > kcp->rmt_wnd) {
			kcp->cwnd = kcp->rmt_wnd;
			kcp->incr = kcp->rmt_wnd * mss;
		}
	}
	return 0;
}

void kcp_flush(KcpControlBlock *kcp)
{
	if (!kcp->updated)
		return;
	uint32_t current = kcp->current;
	char *buffer = kcp->buffer;
	char *ptr = buffer;

	KcpSegment seg;
	memset(&seg, 0, sizeof(seg));
	seg.conv = kcp->conv;
	seg.cmd = KCP_CMD_ACK;
	seg.wnd = wnd_unused(kcp);
	seg.una = kcp->rcv_nxt;

	// Room for a segment of `need` bytes, sending what is packed first.
	auto make_room = [&](uint32_t need) {
		if (ptr > buffer && (uint64_t)(ptr - buffer) + need > kcp->mtu) {
			kcp_output(kcp, buffer, ptr - buffer);
			ptr = buffer;
		}
	};

	for (uint32_t i = 0; i < kcp->ackcount; i++) {
		make_room(KCP_OVERHEAD);
		seg.sn = kcp->acklist[i * 2];
		seg.ts = kcp->acklist[i * 2 + 1];
		ptr = encode_segment(ptr, &seg);
	}
	kcp->ackcount = 0;

	if (kcp->rmt_wnd == 0) {
		if (kcp->probe_wait == 0) {
			kcp->probe_wait = PROBE_INIT;
			kcp->ts_probe = current + kcp->probe_wait;
		} else if (time_diff(current, kcp->ts_probe) >= 0) {
			kcp->probe_wait = max_u32(kcp->probe_wait, PROBE_INIT);
			kcp->probe_wait = min_u32(kcp->probe_wait + kcp->probe_wait / 2, PROBE_LIMIT);
			kcp->ts_probe = current + kcp->probe_wait;
			kcp->probe |= KCP_ASK_SEND;
		}
	} else {
		kcp->ts_probe = 0;
		kcp->probe_wait = 0;
	}

	seg.sn = 0;
	seg.ts = 0;
	if (kcp->probe & KCP_ASK_SEND) {
		seg.cmd = KCP_CMD_WASK;
		make_room(KCP_OVERHEAD);
		ptr = encode_segment(ptr, &seg);
	}
	if (kcp->probe & KCP_ASK_TELL) {
		seg.cmd = KCP_CMD_WINS;
		make_room(KCP_OVERHEAD);
		ptr = encode_segment(ptr, &seg);
	}
	kcp->probe = 0;

	uint32_t window = min_u32(kcp->snd_wnd, kcp->rmt_wnd);
	if (kcp->nocwnd != 1)
		window = min_u32(kcp->cwnd, window);
	KcpPacer *pacer = kcp->pacer;
	if (pacer) {
		pace_refill(kcp);
		// From idle, a rate counts from the first of the new segments.
		if (kcp->snd_una == kcp->snd_nxt)
			pacer->delivered_ts = current;
	}

	// Paced, what is in flight (not yet acknowledged, whatever the window's
	// edges) stays within the paced window.
	uint32_t paced_window = pacer ? pace_window(kcp) : 0;
	while (time_diff(kcp->snd_nxt, kcp->snd_una + window) < 0 && kcp->snd_queue.first &&
	       (!pacer || (pacer->tokens > 0 && kcp->nsnd_buf < paced_window))) {
		KcpSegment *newseg = kcp->snd_queue.first;
		if (pacer)
			pacer->tokens -= segment_wire_size(newseg);
		queue_remove(&kcp->snd_queue, newseg);
		kcp->nsnd_que--;
		queue_append(&kcp->snd_buf, newseg);
		kcp->nsnd_buf++;
		newseg->conv = kcp->conv;
		newseg->cmd = KCP_CMD_PUSH;
		newseg->wnd = seg.wnd;
		newseg->ts = current;
		newseg->sn = kcp->snd_nxt++;
		newseg->una = kcp->rcv_nxt;
		newseg->resendts = current;
		newseg->rto = kcp->rx_rto;
		newseg->fastack = 0;
		newseg->xmit = 0;
	}
	if (pacer)
		pace_short_of_data(kcp, window);

	uint32_t resent = kcp->fastresend > 0 ? (uint32_t)kcp->fastresend : 0xFFFFFFFFu;
	uint32_t rtomin = kcp->nodelay == 0 ? kcp->rx_rto >> 3 : 0;
	bool lost = false, change = false;

	for (KcpSegment *p = kcp->snd_buf.first; p; p = p->next) {
		bool needsend = false;
		if (p->xmit == 0) {
			needsend = true;
			p->xmit++;
			p->rto = kcp->rx_rto;
			p->resendts = current + p->rto + rtomin;
		} else if (time_diff(current, p->resendts) >= 0) {
			needsend = true;
			p->xmit++;
			kcp->xmit++;
			if (kcp->nodelay == 0)
				p->rto += max_u32(p->rto, kcp->rx_rto);
			else if (kcp->nodelay == 1)
				p->rto += p->rto / 2;
			else
				p->rto += kcp->rx_rto / 2;
			p->resendts = current + p->rto;
			lost = true;
		} else if (p->fastack >= resent && (!pacer || pace_may_resend_fast(kcp, p))) {
			if (kcp->fastlimit <= 0 || (int64_t)p->xmit <= kcp->fastlimit) {
				needsend = true;
				p->xmit++;
				p->fastack = 0;
				p->resendts = current + p->rto;
				change = true;
			}
		}
		if (!needsend)
			continue;
		if (pacer)
			pace_sent(kcp, p, p->xmit == 1);
		p->ts = current;
		p->wnd = seg.wnd;
		p->una = kcp->rcv_nxt;
		make_room(KCP_OVERHEAD + p->len);
		ptr = encode_segment(ptr, p);
		if (p->len) {
			memcpy(ptr, p->data, p->len);
			ptr += p->len;
		}
		if (p->xmit >= kcp->dead_link)
			kcp->state = 0xFFFFFFFFu;
	}

	kcp_output(kcp, buffer, ptr - buffer);

	if (change) {
		uint32_t inflight = kcp->snd_nxt - kcp->snd_una;
		kcp->ssthresh = max_u32(inflight / 2, THRESH_MIN);
		kcp->cwnd = kcp->ssthresh + resent;
		kcp->incr = kcp->cwnd * kcp->mss;
	}
	if (lost) {
		kcp->ssthresh = max_u32(window / 2, THRESH_MIN);
		kcp->cwnd = 1;
		kcp->incr = kcp->mss;
	}
	if (kcp->cwnd < 1) {
		kcp->cwnd = 1;
		kcp->incr = kcp->mss;
	}
}

void kcp_update(KcpControlBlock *kcp, uint32_t current)
{
	kcp->current = current;
	if (!kcp->updated) {
		kcp->updated = 1;
		kcp->ts_flush = current;
	}
	int32_t slap = time_diff(current, kcp->ts_flush);
	if (slap >= 10000 || slap < -10000) {
		kcp->ts_flush = current;
		slap = 0;
	}
	if (slap >= 0) {
		kcp->ts_flush += kcp->interval;
		if (time_diff(current, kcp->ts_flush) >= 0)
			kcp->ts_flush = current + kcp->interval;
		kcp_flush(kcp);
	}
}

uint32_t kcp_check(const KcpControlBlock *kcp, uint32_t current)
{
	if (!kcp->updated)
		return current + CHECK_SOONEST;
	uint32_t ts_flush = kcp->ts_flush;
	int32_t slap = time_diff(current, ts_flush);
	if (slap >= 10000 || slap < -10000)
		ts_flush = current;
	if (time_diff(current, ts_flush) >= 0)
		return current + CHECK_SOONEST;

	uint32_t tm_flush = (uint32_t)time_diff(ts_flush, current);
	uint32_t tm_packet = 0x7FFFFFFFu;
	for (const KcpSegment *seg = kcp->snd_buf.first; seg; seg = seg->next) {
		int32_t diff = time_diff(seg->resendts, current);
		if (diff <= 0)
			return current + CHECK_SOONEST;
		tm_packet = min_u32(tm_packet, (uint32_t)diff);
	}
	uint32_t minimal = min_u32(min_u32(tm_packet, tm_flush), kcp->interval);
	return current + minimal;
}

int kcp_set_mtu(KcpControlBlock *kcp, int mtu)
{
	if (mtu < 50)
		return -1;
	// Segments queued under a larger mss still have to fit the buffer.
	size_t size = ((size_t)mtu + KCP_OVERHEAD) * 3;
	size = max_size(size, largest_segment(&kcp->snd_queue) + KCP_OVERHEAD);
	size = max_size(size, largest_segment(&kcp->snd_buf) + KCP_OVERHEAD);
	char *buffer = (char *)kcp_malloc(size);
	if (!buffer)
		return -2;
	kcp->mtu = (uint32_t)mtu;
	kcp->mss = kcp->mtu - KCP_OVERHEAD;
	kcp_free(kcp->buffer);
	kcp->buffer = buffer;
	return 0;
}

int kcp_set_interval(KcpControlBlock *kcp, int interval)
{
	kcp->interval = (uint32_t)(interval < 10 ? 10 : interval > 5000 ? 5000 : interval);
	return 0;
}

int kcp_set_nodelay(KcpControlBlock *kcp, int nodelay, int interval, int resend, int nc)
{
	if (nodelay >= 0) {
		kcp->nodelay = (uint32_t)nodelay;
		kcp->rx_minrto = nodelay ? RTO_NODELAY_MIN : RTO_MIN;
	}
	if (interval >= 0)
		kcp_set_interval(kcp, interval);
	if (resend >= 0)
		kcp->fastresend = resend;
	if (nc >= 0)
		kcp->nocwnd = nc;
	return 0;
}

int kcp_set_window(KcpControlBlock *kcp, int sndwnd, int rcvwnd)
{
	if (sndwnd > 0)
		kcp->snd_wnd = (uint32_t)sndwnd;
	if (rcvwnd > 0)
		kcp->rcv_wnd = max_u32((uint32_t)rcvwnd, WND_RCV);
	return 0;
}

int kcp_wait_send(const KcpControlBlock *kcp)
{
	return (int)(kcp->nsnd_buf + kcp->nsnd_que);
}

int kcp_set_pacing(KcpControlBlock *kcp, int on)
{
	if (!on) {
		kcp_free(kcp->pacer);
		kcp->pacer = nullptr;
		return 0;
	}
	if (kcp->pacer)
		return 0;
	auto *p = (KcpPacer *)kcp_malloc(sizeof(KcpPacer));
	if (!p)
		return -2;
	memset(p, 0, sizeof *p);
	p->starting = true;
	p->delivered_ts = kcp->current;
	p->tokens_ts = kcp->current;
	kcp->pacer = p;
	return 0;
}

int kcp_send_room(const KcpControlBlock *kcp)
{
	uint32_t window = kcp->snd_wnd;
	if (kcp->pacer)
		window = min_u32(window, pace_window(kcp));
	uint32_t held = kcp->nsnd_buf + kcp->nsnd_que;
	return held < window ? (int)(window - held) : 0;
}

uint32_t kcp_get_conv(const void *datagram)
{
	return decode32((const char *)datagram);
}

} // extern "C"
