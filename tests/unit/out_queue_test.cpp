// A connection's outgoing queue: media gives way to a peer that falls
// behind and comes back with a key frame once it has caught up; answers
// are never dropped, and one that does not fit fails the queue; a queue
// whose peer takes nothing for a while is stalled. Writes to a real socket
// pair whose peer stops reading never wait.
#include "out_queue.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

struct queue {
	out_queue q;
	queue() { out_queue_init(&q); }
	~queue() { out_queue_clear(&q); }
	out_queue_result push(size_t len, bool media)
	{
		static const uint8_t head[3] = {0, 0, 5};
		std::vector<uint8_t> payload(len, 'x');
		return out_queue_push(&q, head, sizeof head, payload.data(), len, media);
	}
};

const size_t frame = 1021; // with its 3-byte head, 1 KiB

TEST(OutQueue, MediaGivesWayUntilTheQueueDrainsThenAKeyFrameIsDue)
{
	queue t;
	size_t fit = OUT_QUEUE_MEDIA_LIMIT / 1024;
	for (size_t i = 0; i < fit; i++)
		ASSERT_EQ(t.push(frame, true), OUT_QUEUED) << i;
	EXPECT_EQ(t.push(frame, true), OUT_DROPPED) << "media beyond its limit";
	EXPECT_EQ(t.push(frame, false), OUT_QUEUED) << "an answer still fits";
	// Half of it is taken: media stays dropped until the queue drains.
	EXPECT_FALSE(out_queue_taken(&t.q, OUT_QUEUE_MEDIA_LIMIT / 2));
	EXPECT_EQ(t.push(frame, true), OUT_DROPPED);
	EXPECT_TRUE(out_queue_taken(&t.q, out_queue_pending(&t.q))) << "no key frame asked for";
	EXPECT_EQ(t.push(frame, true), OUT_QUEUED) << "media resumes once drained";
	EXPECT_FALSE(out_queue_taken(&t.q, out_queue_pending(&t.q))) << "a key frame without a loss";
	EXPECT_FALSE(t.q.failed);
}

TEST(OutQueue, AnAnswerThatDoesNotFitFailsTheQueue)
{
	queue t;
	size_t fit = OUT_QUEUE_LIMIT / 1024;
	for (size_t i = 0; i < fit; i++)
		ASSERT_EQ(t.push(frame, false), OUT_QUEUED) << i;
	EXPECT_EQ(t.push(frame, false), OUT_REFUSED);
	EXPECT_TRUE(t.q.failed);
	EXPECT_TRUE(out_queue_must_end(&t.q, g_get_monotonic_time()));
	EXPECT_NE(std::string(t.q.why).find("outgoing queue is full"), std::string::npos) << t.q.why;
	EXPECT_EQ(t.push(1, true), OUT_DROPPED) << "a failed queue takes nothing";
	EXPECT_EQ(t.push(1, false), OUT_REFUSED);
	char said[96];
	out_queue_describe(&t.q, said, sizeof said);
	EXPECT_NE(std::string(said).find("answers"), std::string::npos) << said;
}

TEST(OutQueue, AQueueWhosePeerTakesNothingIsStalled)
{
	const int64_t s = G_USEC_PER_SEC;
	const struct {
		const char *what;
		bool queued;
		int64_t taken_after; // s after the first byte queued; -1 never
		int64_t looked_after;
		bool stalled;
	} cases[] = {
		{"nothing queued", false, -1, 60, false},
		{"queued, looked at early", true, -1, OUT_QUEUE_STALL_SECONDS - 1, false},
		{"queued, nothing taken", true, -1, OUT_QUEUE_STALL_SECONDS, true},
		{"a byte taken lately", true, 4, OUT_QUEUE_STALL_SECONDS + 3, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		queue t;
		int64_t start = g_get_monotonic_time();
		if (c.queued) {
			ASSERT_EQ(t.push(frame, false), OUT_QUEUED);
			t.q.progress_us = start; // the first byte queued
		}
		if (c.taken_after >= 0) {
			out_queue_taken(&t.q, 1);
			t.q.progress_us = start + c.taken_after * s;
		}
		EXPECT_EQ(out_queue_must_end(&t.q, start + c.looked_after * s), c.stalled);
	}
}

// A peer that stops reading: every write returns at once, what the socket
// does not take waits in the queue in order, and the peer gets it whole
// once it reads; a peer that is gone fails the queue.
TEST(OutQueue, WritesToAPeerThatDoesNotReadNeverWait)
{
	int fds[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
	int small = 4096;
	setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
	queue t;
	size_t total = 0;
	for (int i = 0; i < 64; i++) {
		uint8_t head[3] = {0, (uint8_t)i, 5};
		std::vector<uint8_t> payload(frame, (uint8_t)i);
		ASSERT_EQ(out_queue_push(&t.q, head, 3, payload.data(), payload.size(), false),
			  OUT_QUEUED);
		total += 3 + frame;
		bool key_frame = false;
		ASSERT_TRUE(out_queue_write_fd(&t.q, fds[0], &key_frame));
	}
	EXPECT_GT(out_queue_pending(&t.q), 0u) << "the socket took it all: no test";
	std::vector<uint8_t> got;
	while (got.size() < total) {
		uint8_t buf[8192];
		bool key_frame = false;
		ASSERT_TRUE(out_queue_write_fd(&t.q, fds[0], &key_frame));
		ssize_t n = read(fds[1], buf, sizeof buf);
		ASSERT_GT(n, 0);
		got.insert(got.end(), buf, buf + n);
	}
	for (int i = 0; i < 64; i++) {
		size_t at = (size_t)i * (3 + frame);
		ASSERT_EQ(got[at + 1], (uint8_t)i);
		ASSERT_EQ(got[at + 3], (uint8_t)i) << "frame " << i << " out of order";
	}
	EXPECT_EQ(out_queue_pending(&t.q), 0u);
	close(fds[1]);
	ASSERT_EQ(t.push(frame, false), OUT_QUEUED);
	bool key_frame = false;
	EXPECT_FALSE(out_queue_write_fd(&t.q, fds[0], &key_frame));
	EXPECT_TRUE(t.q.failed);
	close(fds[0]);
}

} // namespace
