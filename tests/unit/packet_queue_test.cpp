// The packet queue's drop rules, the send thread's drain and its stops.
#include "packet_queue.h"
#include "rtsp_output.h"
#include "log_capture.h"
#include "test_wait.h"

#include <gtest/gtest.h>
#include <util/bmem.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct pkt_spec {
	char kind; // 'a' audio, 'v' video
	int64_t dts_usec;
	int priority;
	int drop_priority;
};

encoder_packet make_packet(const pkt_spec &p)
{
	const size_t size = 16;
	long *refs = (long *)bzalloc(sizeof(long) + size);
	*refs = 1;
	encoder_packet pkt = {};
	pkt.data = (uint8_t *)(refs + 1);
	pkt.size = size;
	pkt.type = p.kind == 'a' ? OBS_ENCODER_AUDIO : OBS_ENCODER_VIDEO;
	pkt.dts_usec = p.dts_usec;
	pkt.priority = p.priority;
	pkt.drop_priority = p.drop_priority;
	return pkt;
}

// What an encoder does: hand the packet over, then drop its own reference.
void feed(rtsp_stream *s, const pkt_spec &p)
{
	encoder_packet pkt = make_packet(p);
	rtsp_output_data(s, &pkt);
	obs_encoder_packet_release(&pkt);
}

std::vector<int64_t> queued_dts(rtsp_stream *s)
{
	std::vector<int64_t> out;
	pthread_mutex_lock(&s->packet_mutex);
	size_t n = s->packet_queue.size / sizeof(encoder_packet);
	for (size_t i = 0; i < n; i++) {
		auto *p = (encoder_packet *)circlebuf_data(&s->packet_queue, i * sizeof(encoder_packet));
		out.push_back(p->dts_usec);
	}
	pthread_mutex_unlock(&s->packet_mutex);
	return out;
}

rtsp_stream *new_stream(int drop_threshold_ms, int max_shutdown_sec)
{
	obs_data_t *settings = obs_data_create();
	obs_data_set_int(settings, "drop_threshold_ms", drop_threshold_ms);
	obs_data_set_int(settings, "max_shutdown_time_sec", max_shutdown_sec);
	rtsp_stream *s = rtsp_stream_new(settings, nullptr);
	obs_data_release(settings);
	return s;
}

class PacketQueue : public ::testing::Test {
protected:
	void SetUp() override { allocs_before = bnum_allocs(); }
	void TearDown() override
	{
		send_packet_set_feed(nullptr);
		EXPECT_EQ(bnum_allocs(), allocs_before) << "packets or records leaked";
	}
	long allocs_before = 0;
};

struct drop_case {
	const char *name;
	std::vector<pkt_spec> packets;
	std::vector<int64_t> expected_queue;
	int expected_dropped;
};

// Threshold 1 ms = 1000 us throughout. Non-key video has priority 2.
TEST_F(PacketQueue, DropRules)
{
	const drop_case cases[] = {
		{"fewer than five queued never drop",
		 {{'v', 0, 2, 2}, {'v', 5000, 2, 2}, {'v', 9000, 2, 2}, {'v', 9500, 2, 2}, {'v', 9900, 2, 2}},
		 {0, 5000, 9000, 9500, 9900}, 0},
		{"buffered duration equal to the threshold keeps all",
		 {{'v', 0, 2, 2}, {'v', 250, 2, 2}, {'v', 500, 2, 2}, {'v', 750, 2, 2}, {'v', 1000, 2, 2},
		  {'v', 1000, 2, 2}},
		 {0, 250, 500, 750, 1000, 1000}, 0},
		{"one microsecond over drops the lagging video",
		 {{'v', 0, 2, 2}, {'v', 250, 2, 2}, {'v', 500, 2, 2}, {'v', 750, 2, 2}, {'v', 1001, 2, 2},
		  {'v', 1002, 2, 2}},
		 {1002}, 5},
		{"audio and key frames survive a drop pass in order",
		 {{'a', 0, 0, 0}, {'v', 100, 3, 3}, {'v', 200, 2, 2}, {'a', 300, 0, 0}, {'v', 1500, 2, 2},
		  {'v', 1600, 2, 2}},
		 {0, 100, 300, 1600}, 2},
		{"after a drop lower priorities are dropped until one reaches the mark",
		 {{'v', 0, 2, 2}, {'v', 10, 2, 2}, {'v', 20, 2, 2}, {'v', 30, 2, 2}, {'v', 1500, 2, 2},
		  {'v', 1600, 1, 1}, {'v', 1700, 0, 0}, {'v', 1800, 3, 3}, {'v', 1900, 1, 1}},
		 {1800, 1900}, 7},
		{"no new check until the judged packets have left",
		 {{'v', 0, 3, 3}, {'v', 10, 3, 3}, {'v', 20, 3, 3}, {'v', 30, 3, 3}, {'v', 1500, 2, 2},
		  {'v', 1600, 2, 2}, {'v', 5000, 2, 2}},
		 {0, 10, 20, 30, 1600, 5000}, 1},
		// Audio leaves its encoder later than video of the same time: older
		// audio queued ahead of newer video is no lag.
		{"older audio ahead of the video is no lag",
		 {{'a', 0, 0, 0}, {'a', 20, 0, 0}, {'v', 1500, 2, 2}, {'v', 1533, 2, 2}, {'v', 1566, 2, 2},
		  {'v', 1600, 2, 2}},
		 {0, 20, 1500, 1533, 1566, 1600}, 0},
		{"the video span decides, audio between stays in its order",
		 {{'v', 0, 2, 2}, {'a', -300, 0, 0}, {'v', 500, 2, 2}, {'a', -100, 0, 0}, {'v', 1001, 2, 2},
		  {'v', 1100, 2, 2}},
		 {-300, -100, 1100}, 3},
		{"only audio queued: nothing to judge",
		 {{'a', 0, 0, 0}, {'a', 20, 0, 0}, {'a', 40, 0, 0}, {'a', 60, 0, 0}, {'a', 5000, 0, 0},
		  {'v', 9000, 2, 2}},
		 {0, 20, 40, 60, 5000, 9000}, 0},
	};
	for (const auto &c : cases) {
		rtsp_stream *s = new_stream(1, 5);
		ASSERT_NE(s, nullptr);
		for (const auto &p : c.packets)
			feed(s, p);
		EXPECT_EQ(queued_dts(s), c.expected_queue) << c.name;
		EXPECT_EQ(s->dropped_frames, c.expected_dropped) << c.name;
		rtsp_stream_free(s);
	}
}

TEST_F(PacketQueue, DisconnectedStreamTakesNothing)
{
	rtsp_stream *s = new_stream(1000, 5);
	s->disconnected = true;
	feed(s, {'v', 0, 3, 3});
	feed(s, {'a', 0, 0, 0});
	EXPECT_TRUE(queued_dts(s).empty());
	rtsp_stream_free(s);
}

// The encoder hands over its own buffer and reuses it afterwards: the queue
// keeps a copy and touches nothing around it.
TEST_F(PacketQueue, KeepsACopyOfTheEncodersBytes)
{
	rtsp_stream *s = new_stream(1000, 5);
	std::vector<uint8_t> buffer(64, 0xAB);
	encoder_packet pkt = {};
	pkt.data = buffer.data() + 16;
	pkt.size = 32;
	pkt.type = OBS_ENCODER_VIDEO;
	pkt.priority = pkt.drop_priority = 3;
	rtsp_output_data(s, &pkt);
	EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xAB)) << "the encoder's buffer was written";
	std::fill(buffer.begin(), buffer.end(), 0);

	pthread_mutex_lock(&s->packet_mutex);
	ASSERT_EQ(s->packet_queue.size, sizeof(encoder_packet));
	auto *queued = (encoder_packet *)circlebuf_data(&s->packet_queue, 0);
	EXPECT_EQ(std::vector<uint8_t>(queued->data, queued->data + queued->size),
		  std::vector<uint8_t>(32, 0xAB));
	pthread_mutex_unlock(&s->packet_mutex);
	rtsp_stream_free(s);
}

// A consumer that holds the first packet until the test opens the gate, then
// takes `delay` for each packet.
struct slow_consumer {
	std::mutex m;
	std::condition_variable cv;
	bool open = false;
	std::atomic<int> sent{0};
	std::chrono::milliseconds delay{0};
	int result = 0;
	std::vector<pkt_spec> order; // what was sent, in order (priorities as given)
};
slow_consumer *consumer;

int slow_feed(const char *, int, encoder_packet *pkt)
{
	{
		std::unique_lock<std::mutex> lock(consumer->m);
		consumer->order.push_back({pkt->type == OBS_ENCODER_VIDEO ? 'v' : 'a', pkt->dts_usec,
					   pkt->priority, pkt->drop_priority});
		consumer->cv.notify_all();
		consumer->cv.wait(lock, [] { return consumer->open; });
	}
	std::this_thread::sleep_for(consumer->delay);
	consumer->sent++;
	return consumer->result;
}

void open_gate()
{
	std::lock_guard<std::mutex> lock(consumer->m);
	consumer->open = true;
	consumer->cv.notify_all();
}

// Starts the send thread as the output's start does and queues `count`
// packets; the consumer holds the first one.
rtsp_stream *running_stream(int max_shutdown_sec, int count)
{
	rtsp_stream *s = new_stream(100000, max_shutdown_sec);
	send_packet_set_feed(slow_feed);
	s->active = true;
	EXPECT_EQ(send_thread_begin(s), 0);
	for (int i = 0; i < count; i++)
		feed(s, {'v', i * 1000, 3, 3});
	return s;
}

TEST_F(PacketQueue, StopDrainsTheQueue)
{
	slow_consumer c;
	c.delay = std::chrono::milliseconds(5);
	consumer = &c;
	rtsp_stream *s = running_stream(5, 20);
	std::thread stopper([s] { rtsp_deactivate(s); });
	open_gate();
	stopper.join();
	EXPECT_EQ(c.sent, 20);
	EXPECT_FALSE(s->active);
	EXPECT_FALSE(s->disconnected);
	EXPECT_EQ(s->total_bytes_sent, 20u * 16u);
	rtsp_stream_free(s);
}

TEST_F(PacketQueue, DrainIsCutOffAndTheRestReleased)
{
	slow_consumer c;
	c.delay = std::chrono::milliseconds(400);
	consumer = &c;
	rtsp_stream *s = running_stream(1, 20);
	std::thread stopper([s] { rtsp_deactivate(s); });
	open_gate();
	stopper.join();
	EXPECT_GT(c.sent, 0);
	EXPECT_LT(c.sent, 20);
	EXPECT_TRUE(s->disconnected);
	EXPECT_TRUE(queued_dts(s).empty());
	rtsp_stream_free(s);
}

TEST_F(PacketQueue, TwoCloseStopsBothReturn)
{
	slow_consumer c;
	consumer = &c;
	rtsp_stream *s = running_stream(5, 3);
	log_capture log;
	std::thread first([s] { rtsp_deactivate(s); });
	std::thread second([s] { rtsp_deactivate(s); });
	// Both stops have begun while the send thread is held.
	EXPECT_TRUE(eventually([&] { return log.count("rtsp_deactivate") == 2; }));
	open_gate();
	first.join();
	second.join();
	EXPECT_FALSE(s->active);
	// A third stop finds nothing to do.
	rtsp_deactivate(s);
	rtsp_stream_free(s);
}

TEST_F(PacketQueue, FailedSendEndsTheThreadAndTheNextStartJoinsIt)
{
	slow_consumer c;
	c.result = -1;
	consumer = &c;
	rtsp_stream *s = running_stream(5, 4);
	open_gate();
	while (s->active)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	EXPECT_TRUE(s->disconnected);
	EXPECT_EQ(c.sent, 1);
	feed(s, {'v', 9000, 3, 3}); // ignored while disconnected
	EXPECT_TRUE(queued_dts(s).empty());

	// The next start joins the ended thread and runs a fresh one.
	c.result = 0;
	s->disconnected = false;
	s->active = true;
	ASSERT_EQ(send_thread_begin(s), 0);
	feed(s, {'v', 10000, 3, 3});
	rtsp_deactivate(s);
	EXPECT_EQ(c.sent, 2);
	rtsp_stream_free(s);
}

// A packet handed over after a run's drain (the encoder not yet
// disconnected) is not sent by the next run: its first packet is the new one.
TEST_F(PacketQueue, AStartSendsNothingOfTheRunBefore)
{
	slow_consumer c;
	consumer = &c;
	open_gate();
	rtsp_stream *s = running_stream(5, 2);
	rtsp_deactivate(s);
	EXPECT_EQ(c.sent, 2);
	feed(s, {'v', 5000, 3, 3}); // late, from the stopped run
	EXPECT_EQ(queued_dts(s), std::vector<int64_t>{5000});

	s->active = true;
	ASSERT_EQ(send_thread_begin(s), 0);
	EXPECT_TRUE(queued_dts(s).empty());
	feed(s, {'v', 0, 3, 3});
	rtsp_deactivate(s);
	EXPECT_EQ(c.sent, 3);
	rtsp_stream_free(s);
}

// Video and audio handed over from two threads, each packet when its
// encoder would hand it over: audio 150 ms after its timestamp (its
// buffering), video at its timestamp; the send thread is held meanwhile. The
// video kept and dropped is what it is with video alone, in its order, and
// every audio packet is sent in its order.
TEST_F(PacketQueue, TwoSourcesKeepTheRules)
{
	const int64_t audio_lag = 150000;
	std::vector<pkt_spec> video, audio;
	for (int i = 0; i < 120; i++) {
		int priority = i % 30 == 0 ? 3 : 2;
		video.push_back({'v', i * 16667, priority, priority});
	}
	for (int i = 0; i < 100; i++)
		audio.push_back({'a', i * 20000 - audio_lag, 0, 0});

	auto run = [&](bool with_audio, int *dropped) {
		// The order of hand-over: by the time each leaves its encoder.
		std::vector<const pkt_spec *> order;
		for (const pkt_spec &p : video)
			order.push_back(&p);
		for (size_t i = 0; with_audio && i < audio.size(); i++)
			order.push_back(&audio[i]);
		auto leaves = [&](const pkt_spec *p) {
			return p->dts_usec + (p->kind == 'a' ? audio_lag : 0);
		};
		std::stable_sort(order.begin(), order.end(),
				 [&](auto *a, auto *b) { return leaves(a) < leaves(b); });

		slow_consumer c;
		consumer = &c;
		rtsp_stream *s = new_stream(200, 5);
		send_packet_set_feed(slow_feed);
		s->active = true;
		EXPECT_EQ(send_thread_begin(s), 0);
		// The send thread takes the first packet and holds it.
		feed(s, *order[0]);
		{
			std::unique_lock<std::mutex> lock(c.m);
			c.cv.wait(lock, [&] { return !c.order.empty(); });
		}
		std::mutex m;
		std::condition_variable cv;
		size_t turn = 1;
		auto encoder = [&](char kind) {
			for (;;) {
				std::unique_lock<std::mutex> lock(m);
				cv.wait(lock, [&] {
					return turn == order.size() || order[turn]->kind == kind;
				});
				if (turn == order.size())
					return;
				feed(s, *order[turn]);
				turn++;
				cv.notify_all();
			}
		};
		std::thread audio_encoder(encoder, 'a');
		encoder('v');
		audio_encoder.join();
		open_gate();
		rtsp_deactivate(s);
		*dropped = s->dropped_frames;
		rtsp_stream_free(s);
		return c.order;
	};
	auto of_kind = [](const std::vector<pkt_spec> &v, char kind) {
		std::vector<int64_t> out;
		for (const pkt_spec &p : v)
			if (p.kind == kind)
				out.push_back(p.dts_usec);
		return out;
	};

	int dropped_alone = 0, dropped_both = 0;
	std::vector<pkt_spec> alone = run(false, &dropped_alone);
	std::vector<pkt_spec> both = run(true, &dropped_both);

	EXPECT_GT(dropped_alone, 0);
	EXPECT_EQ(dropped_both, dropped_alone);
	std::vector<int64_t> sent_video = of_kind(both, 'v');
	EXPECT_EQ(sent_video, of_kind(alone, 'v'));
	EXPECT_EQ(sent_video.size() + (size_t)dropped_both, video.size());
	EXPECT_EQ(of_kind(both, 'a'), of_kind(audio, 'a'));
	std::vector<int64_t> fed_video = of_kind(video, 'v');
	EXPECT_TRUE(std::includes(fed_video.begin(), fed_video.end(), sent_video.begin(),
				  sent_video.end()))
		<< "video out of order";
}

} // namespace
