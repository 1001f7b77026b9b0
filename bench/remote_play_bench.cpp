/* A remote player's reliable stream at real loss: the host's packet queue
 * (its drop rules and send thread) hands 60 frames a second, with audio, to
 * the ICE-stream server, which writes them in frames of at most 1200 bytes
 * to a reliable libnice stream (plain pseudo-TCP or pseudo-TCP inside KCP).
 * The player is a second agent with libnice's own settings for its mode. The
 * link between them is a relay in a network namespace of this run: 15 ms
 * each way (30 ms round trip), random loss, and a rate each way with a
 * queue of 100 ms.
 *
 * The frame generator stands in for the encoder: video at a share of the
 * link's rate (80 % unless told), a key frame every 250 frames (the test
 * host's encoder) six times the size of the others, audio at 128 kbit/s in
 * packets every 21 ms. A frame's delay runs from its hand-over to the queue
 * to the moment its last byte reaches the player.
 *
 * Per run: the share of frames a player can show within 100 ms (of all the
 * frames made), frame delay p50 and p99 (of the frames that arrived), the
 * frames the queue dropped and the frames that never arrived. Each rate and
 * loss runs plain, then inside KCP; the last lines are the goals' figures.
 *
 * Usage: tolva-remote-play-bench [seconds a run] [drop threshold ms]
 *        [video share of the rate] [transport rate loss]
 * (the last three restrict the run to one case, e.g. "paced 20 1"). */
#include "nice_reliable_pair.h"
#include "nice_server.h"
#include "packet_queue.h"
#include "rtsp_output.h"

#include <obs.h>
#include <util/base.h>
#include <util/bmem.h>
#include <util/platform.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kFps = 60;
constexpr int kKeyInterval = 250;
constexpr int kKeyScale = 6;
constexpr uint32_t kChunk = 1200;
constexpr int kAudioBytes = 341; // 128 kbit/s in 1024 samples at 48 kHz
constexpr gint64 kAudioPeriodUs = 21333;

/* First bytes of every chunk the host sends. */
struct __attribute__((packed)) ChunkHead {
	uint8_t kind; // 0 video, 1 audio
	uint32_t frame;
	uint16_t index, count;
};

std::atomic<GIOStream *> host_stream{nullptr};

/* The media path's writer: each packet in chunks, each chunk one frame of
 * type 5 through the ICE-stream server, as the RTP packets of a frame go. */
int feed(const char *, int, struct encoder_packet *pkt)
{
	GIOStream *stream = host_stream;
	uint32_t frame = 0;
	memcpy(&frame, pkt->data, sizeof frame);
	uint16_t count = (uint16_t)((pkt->size + kChunk - 1) / kChunk);
	uint8_t chunk[kChunk + sizeof(ChunkHead)] = {};
	for (uint16_t i = 0; i < count; ++i) {
		ChunkHead head = {(uint8_t)(pkt->type == OBS_ENCODER_VIDEO ? 0 : 1), frame, i, count};
		memcpy(chunk, &head, sizeof head);
		uint32_t length = i + 1 < count ? kChunk : (uint32_t)(pkt->size - (size_t)i * kChunk);
		if (nice_server_send(stream, chunk, length + sizeof head, 5) < 0)
			return -1;
	}
	return 0;
}

/* How the host sends: plain pseudo-TCP, inside KCP with the players'
 * settings, or inside KCP paced by the host ("kcp-pacing"). The player's
 * end always has libnice's settings for the mode, without pacing. */
enum Transport { kPlain, kKcp, kPaced };
const char *const kTransportNames[] = {"pseudo-TCP", "pseudo-TCP+KCP", "KCP, paced"};

struct Case {
	Transport transport;
	double rate_mbit;
	double loss;
};

struct Result {
	bool connected = false;
	size_t frames = 0;   // made
	size_t shown = 0;    // arrived within 100 ms
	size_t arrived = 0;
	size_t dropped = 0;  // by the queue's rules
	double p50 = 0, p99 = 0;
	double mbit = 0;     // video and audio that arrived
	double sent_mbit = 0; // what the host sent on the link, all included
	size_t overflows = 0; // datagrams lost to the link's full queue
};

/* The player's side: frames of the stream, chunks of frames. */
struct Player {
	std::string pending;
	std::vector<gint64> *made;
	std::vector<double> delays; // ms, video frames
	size_t bytes = 0;

	void take(const char *buf, size_t len)
	{
		gint64 now = g_get_monotonic_time();
		bytes += len;
		pending.append(buf, len);
		size_t at = 0;
		while (pending.size() - at >= 2) {
			size_t n = ((size_t)(uint8_t)pending[at] << 8) | (uint8_t)pending[at + 1];
			if (pending.size() - at - 2 < n)
				break;
			if (n >= 1 + sizeof(ChunkHead)) {
				ChunkHead head;
				memcpy(&head, pending.data() + at + 3, sizeof head);
				if (head.kind == 0 && head.index + 1 == head.count && head.frame < made->size())
					delays.push_back(((now - (*made)[head.frame]) / 1000.0));
			}
			at += 2 + n;
		}
		pending.erase(0, at);
	}
};

encoder_packet make_packet(bool video, uint32_t frame, size_t size, int64_t dts_usec, bool key)
{
	long *refs = (long *)bzalloc(sizeof(long) + size);
	*refs = 1;
	encoder_packet pkt = {};
	pkt.data = (uint8_t *)(refs + 1);
	memcpy(pkt.data, &frame, sizeof frame);
	pkt.size = size;
	pkt.type = video ? OBS_ENCODER_VIDEO : OBS_ENCODER_AUDIO;
	pkt.dts_usec = dts_usec;
	pkt.priority = key || !video ? 3 : 2; // as the encoder marks key and other frames
	pkt.drop_priority = pkt.priority;
	return pkt;
}

Result run(const Case &c, int seconds, int drop_threshold_ms, double share)
{
	Result r;
	nice_server_start();
	NiceReliablePair pair;
	pair.end[0].context = nice_server_get_context(0);
	pair.end[0].io_stream = true;
	pair.end[0].kcp_pacing = c.transport == kPaced;
	NicePathShape shape;
	shape.delay_ms = 15;
	shape.loss_percent = c.loss;
	shape.rate_mbit = c.rate_mbit;
	shape.queue_ms = 100;
	if (nice_pair_connect_shaped(&pair, c.transport != kPlain, shape, 30000) != 0) {
		fprintf(stderr, "no ICE: ready %d %d\n", (int)pair.end[0].ready, (int)pair.end[1].ready);
		nice_server_stop();
		nice_pair_free(&pair);
		return r;
	}
	/* The player's first byte, then the host hands the stream over. */
	bool sent = false;
	if (!nice_pair_run_until(&pair, [&] {
		    if (!sent)
			    sent = nice_agent_send(pair.end[1].agent, pair.end[1].stream, 1, 1, "t") == 1;
		    return pair.end[0].first_byte_read.load();
	    }, 10000)) {
		nice_server_stop();
		nice_pair_free(&pair);
		return r;
	}
	r.connected = true;
	GIOStream *stream = pair.end[0].io;
	host_stream = stream;
	nice_server_accept_stream(stream, 0);

	const size_t frames = (size_t)seconds * kFps;
	std::vector<gint64> made(frames, 0);
	Player player;
	player.made = &made;
	pair.end[1].on_data = [&](const char *buf, size_t len) { player.take(buf, len); };

	obs_data_t *settings = obs_data_create();
	obs_data_set_int(settings, "drop_threshold_ms", drop_threshold_ms);
	obs_data_set_int(settings, "max_shutdown_time_sec", 0);
	rtsp_stream *s = rtsp_stream_new(settings, nullptr);
	obs_data_release(settings);
	send_packet_set_feed(feed);
	s->active = true;
	send_thread_begin(s);

	const double frame_bytes = c.rate_mbit * 1e6 * share / 8 / kFps;
	const size_t p_size = (size_t)(frame_bytes * kKeyInterval / (kKeyInterval - 1 + kKeyScale));
	std::atomic<bool> generating{true};
	std::thread encoder([&] {
		gint64 start = g_get_monotonic_time();
		gint64 next_audio = 0;
		uint32_t audio_no = 0;
		for (size_t i = 0; i < frames; ++i) {
			gint64 due = (gint64)i * 1000000 / kFps;
			while (next_audio <= due) {
				gint64 wait = start + next_audio - g_get_monotonic_time();
				if (wait > 0)
					g_usleep(wait);
				encoder_packet a = make_packet(false, audio_no++, kAudioBytes, next_audio, false);
				rtsp_output_data(s, &a);
				obs_encoder_packet_release(&a);
				next_audio += kAudioPeriodUs;
			}
			gint64 wait = start + due - g_get_monotonic_time();
			if (wait > 0)
				g_usleep(wait);
			bool key = i % kKeyInterval == 0;
			made[i] = g_get_monotonic_time();
			encoder_packet v = make_packet(true, (uint32_t)i, key ? p_size * kKeyScale : p_size, due, key);
			rtsp_output_data(s, &v);
			obs_encoder_packet_release(&v);
		}
		generating = false;
	});
	gint64 start = g_get_monotonic_time();
	/* A player speaks now and then (the host ends a stream silent for 11 s):
	 * here a frame of a type the host reads and skips, once a second. */
	gint64 next_word = start;
	auto speak = [&] {
		if (g_get_monotonic_time() >= next_word) {
			static const char word[3] = {0, 1, 0x7F};
			nice_agent_send(pair.end[1].agent, pair.end[1].stream, 1, sizeof word, word);
			next_word += 1000000;
		}
	};
	nice_pair_run_until(&pair, [&] { speak(); return !generating; }, seconds * 1000 + 5000);
	double elapsed = (g_get_monotonic_time() - start) / 1e6;
	/* What is still on its way gets up to five more seconds. */
	nice_pair_run_until(&pair, [&] {
		speak();
		return player.delays.size() + (size_t)s->dropped_frames >= frames;
	}, 5000);
	encoder.join();
	uint64_t link_bytes = 0, overflows = 0;
	nice_pair_link_counts(&pair, 1, &link_bytes, &overflows);
	r.sent_mbit = link_bytes * 8 / elapsed / 1e6;
	r.overflows = (size_t)overflows;

	rtsp_deactivate(s);
	send_packet_set_feed(nullptr);
	r.dropped = (size_t)s->dropped_frames;
	rtsp_stream_free(s);
	nice_server_stop();
	host_stream = nullptr;
	nice_pair_free(&pair);

	r.frames = frames;
	r.arrived = player.delays.size();
	r.mbit = player.bytes * 8 / elapsed / 1e6;
	std::vector<double> d = player.delays;
	std::sort(d.begin(), d.end());
	for (double ms : d)
		r.shown += ms <= 100;
	if (!d.empty()) {
		r.p50 = d[d.size() / 2];
		r.p99 = d[std::min(d.size() - 1, d.size() * 99 / 100)];
	}
	return r;
}

void print(const Case &c, const Result &r)
{
	if (!r.connected) {
		printf("%-14s %5.0f %5.1f   did not connect\n", kTransportNames[c.transport], c.rate_mbit, c.loss);
		return;
	}
	printf("%-14s %5.0f %5.1f %8.1f %8.0f %8.0f %8zu %8zu %8.2f %8.2f %8zu\n",
	       kTransportNames[c.transport], c.rate_mbit, c.loss, r.frames ? 100.0 * r.shown / r.frames : 0,
	       r.p50, r.p99, r.dropped, r.frames - r.arrived - std::min(r.dropped, r.frames - r.arrived), r.mbit,
	       r.sent_mbit, r.overflows);
	fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
	int seconds = argc > 1 ? atoi(argv[1]) : 10;
	int threshold = argc > 2 ? atoi(argv[2]) : 2000;
	double share = argc > 3 ? atof(argv[3]) : 0.8;
	if (seconds < 2 || seconds > 60 || threshold < 1 || share <= 0 || share > 2) {
		fprintf(stderr, "usage: %s [seconds 2..60] [drop threshold ms] [video share of the rate] "
				"[plain|kcp|paced rate loss]\n", argv[0]);
		return 2;
	}
	/* The host's own log would interleave with the table: warnings and
	 * errors only, on stderr. */
	base_set_log_handler(
		[](int level, const char *format, va_list args, void *) {
			if (level <= LOG_WARNING) {
				vfprintf(stderr, format, args);
				fputc('\n', stderr);
			}
		},
		nullptr);
	if (nice_pair_namespace() != 0) {
		fprintf(stderr, "needs root: the relay runs in a network namespace of its own\n");
		return 1;
	}
	std::vector<Case> cases;
	if (argc > 6) {
		Transport t = strcmp(argv[4], "plain") == 0 ? kPlain : strcmp(argv[4], "kcp") == 0 ? kKcp : kPaced;
		cases.push_back({t, atof(argv[5]), atof(argv[6])});
	} else {
		for (double rate : {5.0, 10.0, 20.0})
			for (double loss : {0.0, 1.0, 2.0})
				for (Transport t : {kPlain, kKcp, kPaced})
					cases.push_back({t, rate, loss});
	}
	printf("%d s a run, 60 fps, video at %.0f %% of the rate, drop threshold %d ms, 30 ms round trip\n",
	       seconds, share * 100, threshold);
	printf("%-14s %5s %5s %8s %8s %8s %8s %8s %8s %8s %8s\n", "transport", "Mbit", "loss%", "<=100ms%",
	       "p50 ms", "p99 ms", "dropped", "late", "Mbit/s", "sent", "overflow");
	std::vector<Result> results;
	for (const Case &c : cases) {
		results.push_back(run(c, seconds, threshold, share));
		print(c, results.back());
	}
	/* The goals' figures: the host's KCP paced, beside KCP unpaced (both
	 * ends with the players' settings) over the same link in this run. */
	auto find = [&](Transport t, double rate) -> const Result * {
		for (size_t i = 0; i < cases.size(); ++i)
			if (cases[i].transport == t && cases[i].rate_mbit == rate && cases[i].loss == 1.0)
				return &results[i];
		return nullptr;
	};
	auto share_of = [](const Result *r) { return r && r->frames ? 100.0 * r->shown / r->frames : 0; };
	printf("goals (KCP paced by the host, 30 ms, 1 %% loss; unpaced KCP in this run beside it):\n");
	if (const Result *k = find(kPaced, 20)) {
		const Result *u = find(kKcp, 20);
		printf("  20 Mbit/s: p99 %.0f ms (goal <= 250; unpaced %.0f, ratio %.2f), %.1f %% within 100 ms, "
		       "%zu frames dropped\n", k->p99, u ? u->p99 : 0, u && u->p99 > 0 ? k->p99 / u->p99 : 0,
		       share_of(k), k->dropped);
	}
	if (const Result *k = find(kPaced, 10)) {
		const Result *u = find(kKcp, 10);
		printf("  10 Mbit/s: %.1f %% within 100 ms (goal >= 95; unpaced %.1f), p99 %.0f ms\n", share_of(k),
		       share_of(u), k->p99);
	}
	return 0;
}
