// Encoder to wire in the test host: the time from the moment the host's video
// encoder hands a packet to libobs to the moment the player receives the
// frame's last RTP packet (interleaved on TCP 47990, loopback), beside the
// time to a video-only encoded output on the same encoder (the floor, what
// libobs itself costs). At 30 and 60 frames, with libobs' own audio
// buffering and with a low fixed one; each measurement runs in a child
// process of its own. Needs an X display (scripts/with-display.sh).
//
//   tolva-encoder-wire-bench [seconds a measurement]
#include "bench_child.h"
#include "bench_host.h"
#include "framed_play.h"
#include "host.h"
#include "video_encoder.h"

#include <obs-module.h>
#include <util/platform.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char *const match_code = "8642";
const char *const player_id = "latency-player-0123456789";
const size_t tail_size = 8;
const uint32_t low_audio_ms = 20;

// A frame seen somewhere: its number (encoder pts, or counted from the RTP
// timestamp), when, and its last bytes.
struct frame_seen {
	int64_t number;
	uint64_t ns;
	std::string tail;
};

std::mutex m;
std::vector<frame_seen> encoded, floor_seen, wire_seen;

std::string tail_of(const uint8_t *data, size_t size)
{
	size_t n = std::min(size, tail_size);
	return std::string((const char *)data + size - n, n);
}

void on_encoded(const struct encoder_packet *pkt)
{
	uint64_t now = os_gettime_ns();
	std::lock_guard<std::mutex> lock(m);
	encoded.push_back({pkt->pts, now, tail_of(pkt->data, pkt->size)});
}

// The floor: a video-only encoded output on the host's encoder.
obs_output_t *floor_output;

void *floor_create(obs_data_t *, obs_output_t *output)
{
	floor_output = output;
	return &floor_output;
}
void floor_destroy(void *) {}
bool floor_start(void *)
{
	return obs_output_can_begin_data_capture(floor_output, 0) &&
	       obs_output_initialize_encoders(floor_output, 0) &&
	       obs_output_begin_data_capture(floor_output, 0);
}
void floor_stop(void *, uint64_t)
{
	obs_output_end_data_capture(floor_output);
}
void floor_packet(void *, struct encoder_packet *pkt)
{
	if (!pkt || pkt->type != OBS_ENCODER_VIDEO)
		return;
	uint64_t now = os_gettime_ns();
	std::lock_guard<std::mutex> lock(m);
	floor_seen.push_back({pkt->pts, now, tail_of(pkt->data, pkt->size)});
}
const char *floor_name(void *)
{
	return "latency floor";
}

obs_output_t *floor_output_create()
{
	struct obs_output_info info = {};
	info.id = "tolva_latency_floor";
	info.flags = OBS_OUTPUT_VIDEO | OBS_OUTPUT_ENCODED;
	info.get_name = floor_name;
	info.create = floor_create;
	info.destroy = floor_destroy;
	info.start = floor_start;
	info.stop = floor_stop;
	info.encoded_packet = floor_packet;
	obs_register_output(&info);
	obs_output_t *out = obs_output_create("tolva_latency_floor", "floor", nullptr, nullptr);
	obs_output_set_video_encoder(out, host_video_encoder());
	return out;
}

// The player's video: the last packet of each frame (video header flag
// 0x2), numbered by its RTP timestamp (90 kHz) from the first one.
struct wire_recorder {
	uint32_t ticks_a_frame;
	bool have_first = false;
	uint32_t first_ts = 0;

	void packet(const uint8_t *rtp, size_t n)
	{
		size_t at = 12 + 4 * (rtp[0] & 0x0F);
		if (n < at + 20 || !(rtp[0] & 0x10) || !(rtp[at + 12] & 0x2))
			return;
		uint64_t now = os_gettime_ns();
		uint32_t ts = (uint32_t)rtp[4] << 24 | rtp[5] << 16 | rtp[6] << 8 | rtp[7];
		if (!have_first) {
			have_first = true;
			first_ts = ts;
		}
		int64_t number = (int32_t)(ts - first_ts) / (int32_t)ticks_a_frame;
		// The payload's end is the frame's end (single unit, the last unit
		// of an aggregate, the last fragment).
		size_t payload = at + 20;
		size_t fu = (rtp[payload] & 0x1F) == 28 ? 2 : 0;
		if (n < payload + fu)
			return;
		std::lock_guard<std::mutex> lock(m);
		wire_seen.push_back({number, now, tail_of(rtp + payload + fu, n - payload - fu)});
	}
};

// Pairs `seen` with the encoder's packets: the offset from a seen frame's
// number to the encoder's pts under which the most last bytes agree. The
// delays in ms of the frames seen from `since_ns` on; `agreed` counts those
// whose bytes agree.
std::vector<double> delays(const std::vector<frame_seen> &seen, uint64_t since_ns, size_t *agreed)
{
	std::map<int64_t, const frame_seen *> by_pts;
	for (const frame_seen &e : encoded)
		by_pts[e.number] = &e;
	auto matches = [&](const frame_seen &s, int64_t offset) {
		auto it = by_pts.find(s.number + offset);
		if (it == by_pts.end() || it->second->tail.size() < s.tail.size())
			return (const frame_seen *)nullptr;
		const std::string &t = it->second->tail;
		return t.compare(t.size() - s.tail.size(), s.tail.size(), s.tail) == 0 ? it->second
										: nullptr;
	};
	int64_t best = 0;
	size_t best_count = 0;
	for (const auto &[pts, e] : by_pts) {
		if (seen.empty())
			break;
		int64_t offset = pts - seen.front().number;
		size_t count = 0;
		for (const frame_seen &s : seen)
			count += matches(s, offset) != nullptr;
		if (count > best_count) {
			best_count = count;
			best = offset;
		}
	}
	std::vector<double> out;
	*agreed = 0;
	for (const frame_seen &s : seen) {
		const frame_seen *e = matches(s, best);
		if (!e || s.ns < since_ns)
			continue;
		out.push_back((double)(s.ns - e->ns) / 1e6);
		(*agreed)++;
	}
	std::sort(out.begin(), out.end());
	return out;
}

double percentile(const std::vector<double> &v, int p)
{
	return v.empty() ? -1 : v[std::min(v.size() - 1, v.size() * (size_t)p / 100)];
}

// One measurement in this process; prints
// "RESULT wire-p50 wire-p99 frames floor-p50 floor-p99 frames" (ms).
int measure(uint32_t fps, uint32_t audio_ms, int seconds)
{
	fs::path root;
	host_options opts = bench_host_options(match_code, &root);
	opts.fps = fps;
	opts.audio_buffering_ms = audio_ms;
	video_encoder_set_packet_hook(on_encoded);
	if (!host_startup(opts) || !host_create_output(opts) || !host_start_output()) {
		fprintf(stderr, "the test host did not start\n");
		return 1;
	}
	obs_output_t *floor = floor_output_create();
	wire_recorder wire;
	wire.ticks_a_frame = 90000 / fps;
	int rc = 1;
	{
		framed_player p;
		p.on_media = [&](uint8_t channel, uint8_t *rtp, size_t n) {
			if (channel == 0)
				wire.packet(rtp, n);
		};
		if (obs_output_start(floor) && bench_play::play(p, match_code, player_id)) {
			// Two seconds of warm-up, then the measurement.
			uint64_t since = os_gettime_ns() + 2000000000ull;
			std::this_thread::sleep_for(std::chrono::seconds(2 + seconds));
			p.finish();
			obs_output_stop(floor);
			std::lock_guard<std::mutex> lock(m);
			size_t wire_n, floor_n;
			std::vector<double> w = delays(wire_seen, since, &wire_n);
			std::vector<double> f = delays(floor_seen, since, &floor_n);
			printf("RESULT %.3f %.3f %zu %.3f %.3f %zu\n", percentile(w, 50), percentile(w, 99),
			       wire_n, percentile(f, 50), percentile(f, 99), floor_n);
			rc = w.empty() || f.empty() ? 1 : 0;
		} else {
			fprintf(stderr, "the floor output or the player did not start\n");
		}
	}
	video_encoder_set_packet_hook(nullptr);
	obs_output_release(floor);
	host_stop_output();
	host_shutdown();
	fs::remove_all(root);
	return rc;
}

// One measurement in a child process: the figures of its RESULT line, "" on
// failure.
std::string child(const char *self, uint32_t fps, uint32_t audio_ms, int seconds)
{
	return bench_child_result(self, {"--one", std::to_string(fps), std::to_string(audio_ms),
					 std::to_string(seconds)});
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 5 && strcmp(argv[1], "--one") == 0)
		return measure((uint32_t)atoi(argv[2]), (uint32_t)atoi(argv[3]), atoi(argv[4]));
	int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
	printf("640x360, %d s a measurement after 2 s of warm-up; ms from the encoder's hand-over\n"
	       "to the frame's last RTP packet at the player (wire) and to a video-only output (floor)\n",
	       seconds);
	printf("%-4s %-22s %9s %9s %9s %9s %6s %12s\n", "fps", "audio buffering", "wire p50",
	       "wire p99", "floor p50", "floor p99", "frames", "p50 wire-floor");
	int failed = 0;
	for (uint32_t fps : {30u, 60u}) {
		for (uint32_t audio_ms : {0u, low_audio_ms}) {
			std::string line = child(argv[0], fps, audio_ms, seconds);
			double wp50, wp99, fp50, fp99;
			size_t wn, fn;
			std::string mode = audio_ms ? "fixed " + std::to_string(audio_ms) + " ms"
						    : "libobs default";
			if (sscanf(line.c_str(), "%lf %lf %zu %lf %lf %zu", &wp50, &wp99, &wn, &fp50,
				   &fp99, &fn) != 6) {
				printf("%-4u %-22s failed\n", fps, mode.c_str());
				failed = 1;
				continue;
			}
			printf("%-4u %-22s %9.2f %9.2f %9.2f %9.2f %6zu %+14.2f\n", fps, mode.c_str(),
			       wp50, wp99, fp50, fp99, wn, wp50 - fp50);
		}
	}
	return failed;
}
