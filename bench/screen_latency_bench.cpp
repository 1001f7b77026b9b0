// Screen to picture in the test host: the X screen of a private Xvfb
// (1280x720) changes colour, the host with the module streams the screen, and
// a player on TCP 47990 (loopback) decodes the interleaved video with
// libavcodec. For each change, the time from the change (the X server has
// answered the request that made it) to the first decoded picture showing
// it, beside libobs' own floor measured in the same run: the time from such
// a change to the raw frame reaching a raw-video output of a host that
// encodes nothing. Where the rest goes is told by where the first frame
// showing the change is seen: its libobs frame time (its render tick), a raw
// output beside the encoder, the encoder taking it, the encoder's packet,
// the frame's last RTP packet at the player, the decoded picture. At 30 and
// 60 frames a second; each measurement runs in a child process of its own,
// libobs alone and the player's path alternating.
//
//   tolva-screen-latency-bench [changes a measurement] [rounds]
//
// Runs inside a loopback-only namespace:
//   unshare -n sh -c 'ip link set lo up && build/bench/tolva-screen-latency-bench'
#include "../tests/host/xvfb_display.h"
#include "../tests/peer/h264_rtp.h"
#include "bench_child.h"
#include "bench_host.h"
#include "framed_play.h"
#include "host.h"
#include "video_encoder.h"

#include <obs-module.h>
#include <util/platform.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char *const match_code = "9753";
const char *const player_id = "screen-latency-player-0123456789";
const uint32_t width = 1280, height = 720;

// Grey levels far apart in luma (BT.709, limited range: 16 + 219 g / 255).
const uint8_t greys[] = {0x10, 0x60, 0xA0, 0xF0};
const int luma_tolerance = 12;

int luma_of(uint8_t grey)
{
	return 16 + grey * 219 / 255;
}

// Whether a picture's luma plane shows the grey: four points away from the
// centre (the pointer sits there) and from the edges.
bool shows(const uint8_t *y, size_t linesize, int luma)
{
	for (uint32_t py : {height / 4, height * 3 / 4})
		for (uint32_t px : {width / 4, width * 3 / 4})
			if (abs((int)y[py * linesize + px] - luma) > luma_tolerance)
				return false;
	return true;
}

// When the first frame showing one change was seen at each place (ns, 0:
// not yet).
struct change_seen {
	std::atomic<uint64_t> changed{0}, tick{0}, raw{0}, enc_in{0}, enc_out{0}, wire{0},
		decoded{0};
	std::atomic<int64_t> pts{-1};
};

std::vector<change_seen> seen;
// The change being followed, (index + 1) << 8 | its luma; 0: none.
std::atomic<uint32_t> armed{0};

change_seen *followed(int *luma)
{
	uint32_t a = armed.load();
	if (!a)
		return nullptr;
	*luma = (int)(a & 0xFF);
	return &seen[(a >> 8) - 1];
}

// A raw-video output on libobs' video: alone, it is libobs' floor; beside the
// encoder it is connected first, so that each frame reaches it before the
// encoder takes it on libobs' video thread.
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
	       obs_output_begin_data_capture(floor_output, 0);
}
void floor_stop(void *, uint64_t)
{
	obs_output_end_data_capture(floor_output);
}
void floor_frame(void *, struct video_data *frame)
{
	uint64_t now = os_gettime_ns();
	int luma;
	change_seen *c = followed(&luma);
	if (c && !c->raw && shows(frame->data[0], frame->linesize[0], luma)) {
		c->tick = frame->timestamp;
		c->raw = now;
	}
}
const char *floor_name(void *)
{
	return "raw floor";
}

obs_output_t *floor_output_create()
{
	struct obs_output_info info = {};
	info.id = "tolva_raw_floor";
	info.flags = OBS_OUTPUT_VIDEO;
	info.get_name = floor_name;
	info.create = floor_create;
	info.destroy = floor_destroy;
	info.start = floor_start;
	info.stop = floor_stop;
	info.raw_video = floor_frame;
	obs_register_output(&info);
	return obs_output_create("tolva_raw_floor", "floor", nullptr, nullptr);
}

void on_encoder_frame(const struct encoder_frame *frame)
{
	uint64_t now = os_gettime_ns();
	int luma;
	change_seen *c = followed(&luma);
	if (c && !c->enc_in && shows(frame->data[0], frame->linesize[0], luma)) {
		c->pts = frame->pts;
		c->enc_in = now;
	}
}

void on_encoded(const struct encoder_packet *pkt)
{
	uint64_t now = os_gettime_ns();
	int luma;
	change_seen *c = followed(&luma);
	if (c && !c->enc_out && c->pts == pkt->pts)
		c->enc_out = now;
}

// The player's decoder: each access unit (RTP timestamp) is decoded when its
// last packet has come.
struct player_decoder {
	AVCodecContext *ctx = nullptr;
	AVPacket *pkt = nullptr;
	AVFrame *frame = nullptr;
	std::string unit;
	bool have_ts = false;
	uint32_t ts = 0;
	std::map<int64_t, uint64_t> last_packet_ns; // by RTP timestamp
	std::atomic<int> pictures{0};

	bool open()
	{
		const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
		ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
		if (!ctx)
			return false;
		ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
		ctx->thread_count = 1;
		pkt = av_packet_alloc();
		frame = av_frame_alloc();
		return avcodec_open2(ctx, codec, nullptr) == 0 && pkt && frame;
	}
	~player_decoder()
	{
		avcodec_free_context(&ctx);
		av_packet_free(&pkt);
		av_frame_free(&frame);
	}

	void packet(const uint8_t *rtp, size_t n)
	{
		size_t at = 12 + 4 * (rtp[0] & 0x0F);
		if (n < at + 20 || !(rtp[0] & 0x10))
			return;
		uint32_t t = (uint32_t)rtp[4] << 24 | rtp[5] << 16 | rtp[6] << 8 | rtp[7];
		if (!have_ts || t != ts)
			unit.clear();
		have_ts = true;
		ts = t;
		h264_rtp_append(rtp, n, unit);
		if (rtp[at + 12] & 0x2) // the frame's last packet
			decode(os_gettime_ns());
	}

	void decode(uint64_t arrived)
	{
		last_packet_ns[ts] = arrived;
		if (last_packet_ns.size() > 64)
			last_packet_ns.erase(last_packet_ns.begin());
		std::string padded = unit + std::string(AV_INPUT_BUFFER_PADDING_SIZE, '\0');
		pkt->data = (uint8_t *)padded.data();
		pkt->size = (int)unit.size();
		pkt->pts = ts;
		unit.clear();
		if (avcodec_send_packet(ctx, pkt) < 0)
			return;
		while (avcodec_receive_frame(ctx, frame) == 0) {
			uint64_t now = os_gettime_ns();
			pictures++;
			int luma;
			change_seen *c = followed(&luma);
			if (c && !c->decoded && frame->width == (int)width &&
			    frame->height == (int)height &&
			    shows(frame->data[0], (size_t)frame->linesize[0], luma)) {
				auto it = last_packet_ns.find(frame->pts);
				c->wire = it != last_packet_ns.end() ? it->second : arrived;
				c->decoded = now;
			}
			av_frame_unref(frame);
		}
	}
};

// Sets the root window's colour as xsetroot -solid does, and waits for the
// X server's answer to a request after it.
struct screen_painter {
	xcb_connection_t *c = nullptr;
	xcb_window_t root = 0;

	bool open()
	{
		int n = 0;
		c = xcb_connect(nullptr, &n);
		if (xcb_connection_has_error(c))
			return false;
		xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
		for (int i = 0; i < n && it.rem; i++)
			xcb_screen_next(&it);
		if (!it.rem)
			return false;
		root = it.data->root;
		return true;
	}
	~screen_painter() { xcb_disconnect(c); }

	void paint(uint8_t grey)
	{
		uint32_t pixel = (uint32_t)grey << 16 | grey << 8 | grey;
		xcb_change_window_attributes(c, root, XCB_CW_BACK_PIXEL, &pixel);
		xcb_clear_area(c, 0, root, 0, 0, 0, 0);
		free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
	}
};

bool wait_for(const std::function<bool()> &done, int ms)
{
	for (int i = 0; i < ms && !done(); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	return done();
}

// NaN when there is nothing to rank.
double percentile(const std::vector<double> &v, int p)
{
	std::vector<double> s = v;
	std::sort(s.begin(), s.end());
	return s.empty() ? NAN : s[std::min(s.size() - 1, s.size() * (size_t)p / 100)];
}

// The stages, each from the previous place (the first from the change).
struct stage {
	const char *name;
	std::atomic<uint64_t> change_seen::*from, change_seen::*to;
};
const stage stages[] = {
	{"capture", &change_seen::changed, &change_seen::tick},
	{"render+download", &change_seen::tick, &change_seen::raw},
	{"encoder queue", &change_seen::raw, &change_seen::enc_in},
	{"encode", &change_seen::enc_in, &change_seen::enc_out},
	{"to the wire", &change_seen::enc_out, &change_seen::wire},
	{"decode", &change_seen::wire, &change_seen::decoded},
};
const size_t stage_count = sizeof stages / sizeof stages[0];

// Follows `changes` changes of the screen until each reached `until` (or
// 3 s passed); at random phases of the frame interval.
void follow_changes(screen_painter &screen, uint32_t fps, std::atomic<uint64_t> change_seen::*until)
{
	std::mt19937 random(fps);
	std::uniform_int_distribution<int> phase(0, (int)(1000000 / fps));
	for (size_t i = 0; i < seen.size(); i++) {
		change_seen &c = seen[i];
		uint8_t grey = greys[i % 4];
		armed = (uint32_t)(i + 1) << 8 | (uint32_t)luma_of(grey);
		screen.paint(grey);
		c.changed = os_gettime_ns();
		if (!wait_for([&] { return (c.*until).load() != 0; }, 3000))
			fprintf(stderr, "change %zu did not arrive\n", i);
		armed = 0;
		std::this_thread::sleep_for(std::chrono::microseconds(100000 + phase(random)));
	}
}

// "RESULT changes end-p50 end-p90 raw-p50 raw-p90" and the stages' p50 (ms;
// nan for a stage not seen): the end is the decoded picture, or the raw
// frame for a measurement of libobs alone.
std::string result_line(std::atomic<uint64_t> change_seen::*end)
{
	std::vector<double> picture, raw, parts[stage_count];
	for (change_seen &c : seen) {
		if (!(c.*end).load() || !c.raw)
			continue;
		picture.push_back((double)((c.*end).load() - c.changed) / 1e6);
		raw.push_back((double)(c.raw - c.changed) / 1e6);
		for (size_t s = 0; s < stage_count; s++) {
			uint64_t a = (c.*stages[s].from).load(), b = (c.*stages[s].to).load();
			if (a && b)
				parts[s].push_back(((double)b - (double)a) / 1e6);
		}
	}
	if (picture.empty())
		return "";
	std::ostringstream out;
	out << "RESULT " << picture.size() << " " << percentile(picture, 50) << " "
	    << percentile(picture, 90) << " " << percentile(raw, 50) << " " << percentile(raw, 90);
	for (auto &part : parts)
		out << " " << percentile(part, 50);
	return out.str();
}

// One measurement in this process: libobs alone (the raw output, nothing
// encoding) or the whole path to the player; prints its RESULT line.
int measure(uint32_t fps, int changes, bool libobs_alone)
{
	fs::path root;
	host_options opts = bench_host_options(match_code, &root);
	opts.width = width;
	opts.height = height;
	opts.fps = fps;
	seen = std::vector<change_seen>((size_t)changes);
	screen_painter screen;
	player_decoder decoder;
	if (!screen.open() || !decoder.open()) {
		fprintf(stderr, "no X display or no H.264 decoder\n");
		return 1;
	}
	screen.paint(greys[3]);
	video_encoder_set_frame_hook(on_encoder_frame);
	video_encoder_set_packet_hook(on_encoded);
	if (!host_startup(opts) || !host_create_output(opts)) {
		fprintf(stderr, "the test host did not start\n");
		return 1;
	}
	obs_output_t *floor = floor_output_create();
	std::string line;
	if (!obs_output_start(floor)) {
		fprintf(stderr, "the raw output did not start\n");
	} else if (libobs_alone) {
		std::this_thread::sleep_for(std::chrono::seconds(2));
		follow_changes(screen, fps, &change_seen::raw);
		line = result_line(&change_seen::raw);
	} else if (host_start_output()) {
		framed_player p;
		p.on_media = [&](uint8_t channel, uint8_t *rtp, size_t n) {
			if (channel == 0)
				decoder.packet(rtp, n);
		};
		// A key frame for the player, then a second of warm-up.
		if (bench_play::play(p, match_code, player_id) && p.control({0x01, 0x03}) &&
		    wait_for([&] { return decoder.pictures > 0; }, 15000)) {
			std::this_thread::sleep_for(std::chrono::seconds(1));
			follow_changes(screen, fps, &change_seen::decoded);
			line = result_line(&change_seen::decoded);
		} else {
			fprintf(stderr, "the player did not start\n");
		}
		p.finish();
	} else {
		fprintf(stderr, "the host's output did not start\n");
	}
	if (!line.empty())
		printf("%s\n", line.c_str());
	video_encoder_set_frame_hook(nullptr);
	video_encoder_set_packet_hook(nullptr);
	obs_output_stop(floor);
	obs_output_release(floor);
	host_stop_output();
	host_shutdown();
	fs::remove_all(root);
	return line.empty() ? 1 : 0;
}

// One measurement in a child process: the figures of its RESULT line, "" on
// failure.
std::string child(const char *self, uint32_t fps, int changes, bool libobs_alone)
{
	return bench_child_result(self, {libobs_alone ? "--floor" : "--one", std::to_string(fps),
					 std::to_string(changes)});
}

struct result {
	int n = 0;
	double picture50, picture90, floor50, floor90;
	double parts[stage_count];
};

bool parse(const std::string &line, result *r)
{
	std::istringstream in(line);
	std::vector<double> figures;
	std::string word;
	in >> r->n;
	while (in >> word)
		figures.push_back(strtod(word.c_str(), nullptr));
	if (figures.size() != 4 + stage_count || r->n <= 0)
		return false;
	r->picture50 = figures[0];
	r->picture90 = figures[1];
	r->floor50 = figures[2];
	r->floor90 = figures[3];
	std::copy(figures.begin() + 4, figures.end(), r->parts);
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 4 && (strcmp(argv[1], "--one") == 0 || strcmp(argv[1], "--floor") == 0))
		return measure((uint32_t)atoi(argv[2]), atoi(argv[3]), strcmp(argv[1], "--floor") == 0);
	setvbuf(stdout, nullptr, _IOLBF, 0);
	int changes = argc > 1 ? std::max(4, atoi(argv[1])) : 30;
	int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
	xvfb_display display("1280x720x24");
	if (display.name.empty()) {
		fprintf(stderr, "Xvfb did not start (package xvfb)\n");
		return 1;
	}
	setenv("DISPLAY", display.name.c_str(), 1);
	printf("%ux%u, %d screen changes a measurement, ms from the change (the X server answered)\n"
	       "libobs: to the raw frame showing it at a raw-video output, nothing else running (the floor)\n"
	       "player: to the player's decoded picture showing it; raw = the raw output beside the encoder\n"
	       "stages (p50) of the first frame showing the change: change -> its libobs frame time\n"
	       "(capture: when its render tick was due; below 0 when a late tick took the change)\n"
	       "-> raw output -> the encoder takes it -> its packet -> its last RTP packet at the\n"
	       "player -> decoded\n",
	       width, height, changes);
	printf("%-4s %-5s %-7s %7s %7s %7s %7s %9s", "fps", "round", "path", "p50", "p90", "raw p50",
	       "raw p90", "p50-floor");
	for (const stage &s : stages)
		printf(" %*s", (int)std::max<size_t>(7, strlen(s.name)), s.name);
	printf("\n");
	// p50 over the floor of the same round, in frame intervals; the floors.
	std::map<uint32_t, std::vector<double>> over, floors, beside;
	int failed = 0;
	for (int round = 1; round <= rounds; round++) {
		for (uint32_t fps : {30u, 60u}) {
			result r[2];
			// The two measurements alternate which goes first.
			for (int k = 0; k < 2; k++) {
				bool alone = (k + round) % 2 == 0;
				if (!parse(child(argv[0], fps, changes, alone), &r[alone ? 0 : 1]))
					r[alone ? 0 : 1].n = 0;
			}
			for (int k = 0; k < 2; k++) {
				const result &x = r[k];
				printf("%-4u %-5d %-7s", fps, round, k == 0 ? "libobs" : "player");
				if (!x.n) {
					printf(" failed\n");
					failed = 1;
					continue;
				}
				printf(" %7.1f %7.1f %7.1f %7.1f", x.picture50, x.picture90, x.floor50,
				       x.floor90);
				if (k == 1 && r[0].n)
					printf(" %+9.1f", x.picture50 - r[0].picture50);
				else
					printf(" %9s", "");
				for (size_t s = 0; s < stage_count; s++) {
					int w = (int)std::max<size_t>(7, strlen(stages[s].name));
					if (std::isnan(x.parts[s]))
						printf(" %*s", w, "-");
					else
						printf(" %*.1f", w, x.parts[s]);
				}
				printf("\n");
			}
			if (r[0].n && r[1].n) {
				over[fps].push_back((r[1].picture50 - r[0].picture50) * fps / 1000.0);
				floors[fps].push_back(r[0].picture50);
				beside[fps].push_back(r[1].picture50 - r[1].floor50);
			}
		}
	}
	// The goal's figures last: p50 over libobs' floor at 60 frames, the
	// median of the rounds and their range; beside it, over the raw output
	// in the same process (what follows libobs' hand-over of the frame).
	for (uint32_t fps : {30u, 60u}) {
		std::vector<double> &o = over[fps], &f = floors[fps], &b = beside[fps];
		if (o.empty())
			continue;
		for (std::vector<double> *v : {&o, &f, &b})
			std::sort(v->begin(), v->end());
		auto median = [](const std::vector<double> &v) { return v[v.size() / 2]; };
		printf("%u fps: p50 screen to picture minus libobs' floor = %.2f frame intervals of %.1f ms "
		       "(rounds %.2f to %.2f; floor p50 %.1f ms), minus the raw output beside the "
		       "encoder %+.1f ms%s\n",
		       fps, median(o), 1000.0 / fps, o.front(), o.back(), median(f), median(b),
		       fps == 60 ? "; goal: at most 1 interval" : "");
	}
	return failed;
}
