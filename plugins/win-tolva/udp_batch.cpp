/* udp_batch: paced, batched sending of a frame's datagrams. */
#include "udp_batch.h"

#include <obs-module.h>
#include <util/bmem.h>

#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <atomic>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace {

std::atomic<int> best_way_allowed{UDP_BATCH_GSO};
std::atomic<bool> pacing{true};

/* A frame leaves in batches no larger than a small switch queue absorbs (a
 * GSO send of fifteen full datagrams), each one after the previous batch's
 * bytes would have drained at twelve times the stream's rate: an average
 * frame leaves over a twelfth of the frame interval, and none is spread
 * over more than half of it. Until a stream's rate is known its frame is
 * spread over half the interval. */
constexpr size_t burst_budget = 16 * 1024;
constexpr double headroom = 12;
/* Timer slack of the sending thread: wake-ups on time, not 50 us late. */
constexpr unsigned long timer_slack_ns = 1000;
constexpr size_t batch_ceiling = 60000; /* one GSO send's payload */
constexpr size_t segments_ceiling = 64;
constexpr size_t mmsg_ceiling = 64;

int64_t monotonic_ns(void)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

void sleep_until(int64_t deadline_ns)
{
	static thread_local bool slack_set;
	if (!slack_set) {
		prctl(PR_SET_TIMERSLACK, timer_slack_ns, 0, 0, 0);
		slack_set = true;
	}
	struct timespec until = {(time_t)(deadline_ns / 1000000000), (long)(deadline_ns % 1000000000)};
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
	}
}

socklen_t native_length(const struct sockaddr_storage *to)
{
	return to->ss_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
}

size_t start_of(const struct udp_batch *b, size_t i)
{
	return i ? b->ends[i - 1] : 0;
}

size_t length_of(const struct udp_batch *b, size_t i)
{
	return b->ends[i] - start_of(b, i);
}

/* A full send buffer on a blocking socket has already waited; on a
 * non-blocking one, wait for room once. True when a retry is worth it. */
bool wait_for_room(int fd)
{
	if (errno != EAGAIN && errno != EWOULDBLOCK)
		return false;
	struct pollfd p = {fd, POLLOUT, 0};
	return poll(&p, 1, 100) == 1;
}

bool gso_unsupported(int error)
{
	return error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EOPNOTSUPP;
}

/* Datagrams [first, last) with one UDP GSO send a run of equal lengths (a
 * shorter one may close a run). Returns the datagrams sent; stops early when
 * the socket refuses GSO, leaving the rest to the next way. */
size_t send_gso(struct udp_batch *b, int fd, const struct sockaddr_storage *to, size_t first,
		size_t last)
{
	size_t i = first;
	while (i < last) {
		size_t segment = length_of(b, i);
		size_t end = i + 1;
		size_t bytes = segment;
		while (end < last && end - i < segments_ceiling &&
		       bytes + length_of(b, end) <= batch_ceiling && length_of(b, end) <= segment) {
			bytes += length_of(b, end);
			bool shorter = length_of(b, end) < segment;
			end++;
			if (shorter)
				break;
		}
		struct iovec vector = {b->bytes + start_of(b, i), bytes};
		union {
			char buffer[CMSG_SPACE(sizeof(uint16_t))];
			struct cmsghdr align;
		} control;
		memset(&control, 0, sizeof(control));
		struct msghdr message;
		memset(&message, 0, sizeof(message));
		message.msg_name = (void *)to;
		message.msg_namelen = native_length(to);
		message.msg_iov = &vector;
		message.msg_iovlen = 1;
		if (end - i > 1) {
			message.msg_control = control.buffer;
			message.msg_controllen = sizeof(control.buffer);
			struct cmsghdr *header = CMSG_FIRSTHDR(&message);
			header->cmsg_level = SOL_UDP;
			header->cmsg_type = UDP_SEGMENT;
			header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
			uint16_t size = (uint16_t)segment;
			memcpy(CMSG_DATA(header), &size, sizeof(size));
		}
		ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
		if (sent < 0 && wait_for_room(fd))
			sent = sendmsg(fd, &message, MSG_NOSIGNAL);
		if (sent < 0 && end - i > 1 && gso_unsupported(errno)) {
			b->way = UDP_BATCH_MMSG;
			return i - first;
		}
		if (sent < 0)
			blog(LOG_WARNING, "send to fail : %s", strerror(errno));
		i = end; /* UDP is lossy: a failed run is not sent again */
	}
	return i - first;
}

size_t send_mmsg(struct udp_batch *b, int fd, const struct sockaddr_storage *to, size_t first,
		 size_t last)
{
	struct mmsghdr messages[mmsg_ceiling];
	struct iovec vectors[mmsg_ceiling];
	size_t i = first;
	while (i < last) {
		size_t n = std::min(last - i, mmsg_ceiling);
		memset(messages, 0, sizeof(messages[0]) * n);
		for (size_t k = 0; k < n; k++) {
			vectors[k] = {b->bytes + start_of(b, i + k), length_of(b, i + k)};
			messages[k].msg_hdr.msg_name = (void *)to;
			messages[k].msg_hdr.msg_namelen = native_length(to);
			messages[k].msg_hdr.msg_iov = &vectors[k];
			messages[k].msg_hdr.msg_iovlen = 1;
		}
		int sent = sendmmsg(fd, messages, (unsigned)n, MSG_NOSIGNAL);
		if (sent < 0 && errno == ENOSYS) {
			b->way = UDP_BATCH_SINGLE;
			return i - first;
		}
		if (sent < 0 && wait_for_room(fd))
			sent = sendmmsg(fd, messages, (unsigned)n, MSG_NOSIGNAL);
		if (sent <= 0) {
			if (sent < 0)
				blog(LOG_WARNING, "send to fail : %s", strerror(errno));
			sent = 1; /* skip the datagram the socket refused */
		}
		i += (size_t)sent;
	}
	return i - first;
}

void send_single(struct udp_batch *b, int fd, const struct sockaddr_storage *to, size_t first,
		 size_t last)
{
	for (size_t i = first; i < last; i++) {
		const void *bytes = b->bytes + start_of(b, i);
		ssize_t sent = sendto(fd, bytes, length_of(b, i), MSG_NOSIGNAL,
				      (const struct sockaddr *)to, native_length(to));
		if (sent < 0 && wait_for_room(fd))
			sent = sendto(fd, bytes, length_of(b, i), MSG_NOSIGNAL,
				      (const struct sockaddr *)to, native_length(to));
		if (sent < 0)
			blog(LOG_WARNING, "send to fail : %s", strerror(errno));
	}
}

/* Datagrams [first, last) by the best way the socket takes. */
void send_range(struct udp_batch *b, int fd, const struct sockaddr_storage *to, size_t first,
		size_t last)
{
	int allowed = best_way_allowed.load(std::memory_order_relaxed);
	if (b->way < allowed)
		b->way = allowed;
	if (b->way == UDP_BATCH_GSO)
		first += send_gso(b, fd, to, first, last);
	if (first < last && b->way == UDP_BATCH_MMSG)
		first += send_mmsg(b, fd, to, first, last);
	if (first < last)
		send_single(b, fd, to, first, last);
}

} // namespace

int udp_batch_add(struct udp_batch *b, const uint8_t *bytes, size_t length)
{
	if (b->used + length > b->room) {
		size_t room = std::max(b->used + length, b->room * 2 + 65536);
		uint8_t *grown = (uint8_t *)brealloc(b->bytes, room);
		if (!grown)
			return -1;
		b->bytes = grown;
		b->room = room;
	}
	if (b->count == b->ends_room) {
		size_t room = b->ends_room * 2 + 64;
		uint32_t *grown = (uint32_t *)brealloc(b->ends, room * sizeof(*grown));
		if (!grown)
			return -1;
		b->ends = grown;
		b->ends_room = room;
	}
	memcpy(b->bytes + b->used, bytes, length);
	b->used += length;
	b->ends[b->count++] = (uint32_t)b->used;
	return 0;
}

int udp_batch_flush(struct udp_batch *b, int fd, const struct sockaddr_storage *to)
{
	size_t count = b->count;
	if (!count)
		return 0;
	int64_t start = monotonic_ns();
	/* The frame interval and the stream's rate, from the frames seen. */
	bool known = b->last_flush_ns != 0;
	int64_t interval = known ? start - b->last_flush_ns : 1000000000 / 60;
	interval = std::clamp<int64_t>(interval, 1000000000 / 240, 1000000000 / 15);
	b->last_flush_ns = start;
	double frame_rate = b->used * 1e9 / (double)interval;
	/* A key frame raises the smoothed rate for a while; the frames after it
	 * go no faster than their own size asks. */
	double base = known ? std::min(b->rate, frame_rate) : 0;
	b->rate = b->rate > 0 ? b->rate * 0.9 + frame_rate * 0.1 : frame_rate;
	double pace = std::max(base * headroom, b->used * 2e9 / (double)interval); /* bytes/s */

	bool paced = pacing.load(std::memory_order_relaxed);
	size_t first = 0;
	int64_t due = start;
	while (first < count) {
		size_t last = first + 1;
		if (!paced)
			last = count;
		while (last < count && b->ends[last] - start_of(b, first) <= burst_budget)
			last++;
		if (first > 0 && due - monotonic_ns() > (int64_t)timer_slack_ns)
			sleep_until(due);
		send_range(b, fd, to, first, last);
		/* The next batch waits for this one's bytes to drain from the time
		 * it was handed over; a late wake-up or a slow send delays the rest
		 * of the frame rather than bunching it. */
		due = monotonic_ns() + (int64_t)((b->ends[last - 1] - start_of(b, first)) * 1e9 / pace);
		first = last;
	}
	b->used = 0;
	b->count = 0;
	return (int)count;
}

void udp_batch_free(struct udp_batch *b)
{
	bfree(b->bytes);
	bfree(b->ends);
	memset(b, 0, sizeof(*b));
}

void udp_batch_configure(int best_way, bool paced)
{
	best_way_allowed = std::clamp(best_way, (int)UDP_BATCH_GSO, (int)UDP_BATCH_SINGLE);
	pacing = paced;
}
