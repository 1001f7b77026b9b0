/* A remote player's reliable stream with the host in the loop: the test host
 * (libobs, its x264 encoder at a rate of 80 % of the link, the module)
 * streams a busy 1280x720 screen at 60 frames a second to the test caller
 * over a call. The caller calls from a network namespace of its own through
 * a kamailio of the run, proves its path, and joins its reliable stream
 * (pseudo-TCP over UDP, or inside KCP) to a socket of this program, whose
 * player pairs with the match code and plays. Both ends of the link between
 * the namespaces (TUN devices joined through this program, tun_wire.h)
 * delays each packet by 15 ms each way (30 ms round trip), loses a share of
 * them at random and carries a rate with a queue of 100 ms.
 *
 * A frame's delay runs from the encoder's hand-over of its packet to the
 * moment its last RTP packet reaches the player. Per run: the share of the
 * frames made that a player can show within 100 ms, delay p50 and p99 of the
 * frames that arrived, the frames the host's queue dropped and those that
 * never arrived. Each rate and loss runs plain, then inside KCP (the host
 * paces, the caller keeps the players' settings); the last lines are the
 * goals' figures, with plain pseudo-TCP of the same run beside them.
 *
 * As root (it makes network namespaces). Usage:
 * tolva-remote-play-host-bench [seconds a run] [plain|kcp rate loss] */
#include "../tests/host/xvfb_display.h"
#include "../tests/netns/call_namespaces.h"
#include "../tests/netns/module_sip_client.h"
#include "../tests/peer/kamailio_process.h"
#include "bench_child.h"
#include "bench_host.h"
#include "framed_play.h"
#include "tun_wire.h"
#include "host.h"
#include "video_encoder.h"

#include <obs.h>
#include <util/platform.h>

#include <sys/socket.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace ice_call;

namespace {

const char *const match_code = "4711";
const char *const player_id = "remote-play-bench-player-0123456789";
const uint32_t kFps = 60;
const uint32_t kRtpPerFrame = 90000 / kFps;

/* What the encoder handed over and what reached the player. */
struct made_frame {
	uint64_t handed_ns;
	bool key;
};
std::mutex record_mutex;
std::map<int64_t, made_frame> made; // by pts
struct arrived_frame {
	uint32_t rtp_ts;
	uint64_t arrived_ns;
	bool key;
};
std::vector<arrived_frame> arrived;
uint64_t video_bytes = 0;
bool frame_open = false;
bool frame_key = false;

void on_encoded(const struct encoder_packet *pkt)
{
	if (pkt->type != OBS_ENCODER_VIDEO)
		return;
	std::lock_guard<std::mutex> lock(record_mutex);
	made[pkt->pts] = {os_gettime_ns(), pkt->keyframe};
}

/* H.264 over RTP: a key frame brings its parameter sets and IDR slices. */
bool key_nal(const uint8_t *payload, size_t n)
{
	if (n < 2)
		return false;
	uint8_t type = payload[0] & 0x1f;
	if (type == 28) // a fragment: the type of the unit it carries
		type = payload[1] & 0x1f;
	if (type == 24) // several units: the first one's
		type = n > 3 ? payload[3] & 0x1f : 0;
	return type == 5 || type == 7;
}

void on_media(uint8_t channel, uint8_t *rtp, size_t n)
{
	if (channel != 0 || n < 12)
		return;
	// The RTP header, and the 20-byte video header its extension bit
	// announces.
	size_t header = 12 + (size_t)(rtp[0] & 0x0f) * 4 + ((rtp[0] & 0x10) ? 20 : 0);
	if (header > n)
		return;
	std::lock_guard<std::mutex> lock(record_mutex);
	video_bytes += n;
	if (!frame_open)
		frame_key = false;
	frame_open = true;
	frame_key = frame_key || key_nal(rtp + header, n - header);
	if (rtp[1] & 0x80) { // the frame's last packet
		uint32_t ts = (uint32_t)rtp[4] << 24 | rtp[5] << 16 | rtp[6] << 8 | rtp[7];
		arrived.push_back({ts, os_gettime_ns(), frame_key});
		frame_open = false;
	}
}

/* Random rectangles in random colours over the whole screen, every frame:
 * the encoder has plenty to say at any rate. */
struct busy_screen {
	std::atomic<bool> stop{false};
	std::thread thread;

	bool start()
	{
		int n = 0;
		xcb_connection_t *c = xcb_connect(nullptr, &n);
		if (xcb_connection_has_error(c)) {
			xcb_disconnect(c);
			return false;
		}
		xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
		thread = std::thread([this, c, screen] {
			std::mt19937 rng(7);
			xcb_gcontext_t gc = xcb_generate_id(c);
			xcb_create_gc(c, gc, screen->root, 0, nullptr);
			while (!stop) {
				for (int i = 0; i < 300; i++) {
					uint32_t colour = rng() & 0xFFFFFF;
					xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
					xcb_rectangle_t r = {(int16_t)(rng() % 1280), (int16_t)(rng() % 720),
							     (uint16_t)(8 + rng() % 120), (uint16_t)(8 + rng() % 90)};
					xcb_poly_fill_rectangle(c, screen->root, gc, 1, &r);
				}
				free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
				std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kFps));
			}
			xcb_disconnect(c);
		});
		return true;
	}
	~busy_screen()
	{
		stop = true;
		if (thread.joinable())
			thread.join();
	}
};

/* The two namespaces, joined by the wire: the host's, whose default route
 * leads to the player's, and the player's. */
bool join(namespaces &ns, tun_wire &wire)
{
	const char *ip = "/usr/sbin/ip";
	if (run({ip, "netns", "add", ns.host}) != 0 || run({ip, "netns", "add", ns.player}) != 0)
		return false;
	const std::string names[2] = {ns.host, ns.player};
	const std::string devices[2] = {ns.host_if, ns.player_if};
	const std::string addresses[2] = {host_ip, player_ip};
	return wire.open(names, devices, addresses, run) &&
	       run({ip, "-n", ns.host, "link", "set", "lo", "up"}) == 0 &&
	       run({ip, "-n", ns.player, "link", "set", "lo", "up"}) == 0 &&
	       run({ip, "-n", ns.host, "route", "add", "default", "dev", ns.host_if}) == 0;
}

bool wait_until(const std::function<bool()> &done, int ms)
{
	for (int i = 0; i < ms / 10; i++) {
		if (done())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return done();
}

struct figures {
	size_t made = 0, shown = 0, arrived = 0, dropped = 0;
	double p50 = 0, p99 = 0;
	double mbit = 0; // video that arrived in the measured time
};

/* The frames made from the player's first key frame until `end_ns`, and
 * what became of them. RTP time stamps are the packets' time stamps at
 * 90 kHz from a base of the muxer's choice: the first key frame that
 * arrived is one of the key frames made before it arrived (the queue never
 * drops one), the latest with which no frame arrives before it was made;
 * an earlier one would put every delay a key interval later. */
bool summarize(uint64_t end_ns, size_t dropped, figures *f)
{
	std::lock_guard<std::mutex> lock(record_mutex);
	auto first_key = std::find_if(arrived.begin(), arrived.end(), [](const arrived_frame &a) { return a.key; });
	if (first_key == arrived.end()) {
		fprintf(stderr, "no key frame arrived (%zu frames)\n", arrived.size());
		return false;
	}
	int64_t key_pts = INT64_MIN;
	std::vector<double> delays;
	for (auto k = made.rbegin(); k != made.rend() && key_pts == INT64_MIN; ++k) {
		if (!k->second.key || k->second.handed_ns > first_key->arrived_ns)
			continue;
		uint32_t base = first_key->rtp_ts - (uint32_t)(k->first * kRtpPerFrame);
		delays.clear();
		bool early = false;
		for (auto a = first_key; a != arrived.end() && !early; ++a) {
			int64_t pts = (int32_t)(a->rtp_ts - base) / (int32_t)kRtpPerFrame;
			auto m = made.find(pts);
			if (m == made.end() || m->second.handed_ns > end_ns)
				continue;
			early = a->arrived_ns < m->second.handed_ns;
			delays.push_back((double)(a->arrived_ns - m->second.handed_ns) / 1e6);
		}
		if (!early)
			key_pts = k->first;
	}
	if (key_pts == INT64_MIN) {
		fprintf(stderr, "no key frame made before the first one arrived fits\n");
		return false;
	}
	for (auto m = made.find(key_pts); m != made.end() && m->second.handed_ns <= end_ns; ++m)
		f->made++;
	f->arrived = delays.size();
	f->dropped = dropped;
	std::sort(delays.begin(), delays.end());
	f->shown = (size_t)std::count_if(delays.begin(), delays.end(), [](double d) { return d <= 100; });
	if (!delays.empty()) {
		f->p50 = delays[delays.size() / 2];
		f->p99 = delays[std::min(delays.size() - 1, delays.size() * 99 / 100)];
	}
	return f->made > 0;
}

/* One run, in a process of its own: prints "RESULT made shown arrived
 * dropped p50 p99". */
int measure(bool kcp, double rate_mbit, double loss, int seconds)
{
	namespaces ns;
	tun_wire wire;
	wire.link.delay_ms = 15;
	wire.link.loss_percent = loss;
	wire.link.rate_bps = rate_mbit * 1e6;
	wire.link.queue_ms = 100;
	if (!join(ns, wire) || !ns.enter_host()) {
		fprintf(stderr, "no namespaces or no TUN devices (needs root)\n");
		ns.destroy();
		return 1;
	}
	setenv("SU_DEBUG", "0", 1);
	int rc = 1;
	{
		kamailio_process kamailio(sip_password, host_ip, "calls.cfg");
		fs::path root;
		host_options opts = bench_host_options(match_code, &root);
		opts.uuid = "";
		opts.width = 1280;
		opts.height = 720;
		opts.fps = kFps;
		video_encoder_set_packet_hook(on_encoded);
		busy_screen screen;
		if (!kamailio.start() || !screen.start() || !host_startup(opts) || !host_create_output(opts)) {
			fprintf(stderr, "kamailio, the X screen or the test host did not start\n");
		} else {
			obs_encoder_t *encoder = host_video_encoder();
			obs_data_t *settings = obs_encoder_get_settings(encoder);
			obs_data_set_int(settings, "bitrate", (long long)(rate_mbit * 800));
			obs_encoder_update(encoder, settings);
			obs_data_release(settings);
			bool output = host_start_output();
			if (!output)
				fprintf(stderr, "the host's output did not start\n");
			if (!output || !module_sip_client::find()) {
				fprintf(stderr, "the host's output or its SIP client is missing\n");
			} else {
				host_runner sip(module_sip_client::loop, module_sip_client::quit_current);
				int sv[2];
				call_options o;
				o.extra = {"--timeout", std::to_string(seconds + 60), "--reliable", "--udp-only"};
				if (kcp)
					o.extra.push_back("--kcp");
				if (!wait_until([&] { return kamailio.has_aor("host1"); }, 10000) ||
				    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
					fprintf(stderr, "the host did not register\n");
				} else {
					o.stream_fd = sv[1];
					caller_process caller(ns.player, o);
					close(sv[1]);
					framed_player p;
					p.on_media = on_media;
					p.adopt(sv[0]);
					if (!caller.until("BRIDGED") ||
					    !bench_play::pair_and_play(p, match_code, player_id)) {
						fprintf(stderr, "the call or the play failed\n");
					} else {
						uint64_t start_bytes = 0;
						{
							std::lock_guard<std::mutex> lock(record_mutex);
							start_bytes = video_bytes;
						}
						/* A player speaks now and then (the host ends a
						 * stream silent for 11 s): a frame of a type
						 * the host reads and skips, once a second. */
						for (int i = 0; i < seconds; i++) {
							p.send(0x7F, "");
							std::this_thread::sleep_for(std::chrono::seconds(1));
						}
						uint64_t end_ns = os_gettime_ns();
						uint64_t bytes = 0;
						{
							std::lock_guard<std::mutex> lock(record_mutex);
							bytes = video_bytes - start_bytes;
						}
						size_t dropped = (size_t)obs_output_get_frames_dropped(host_output());
						/* What is on its way gets two more seconds. */
						for (int i = 0; i < 2; i++) {
							p.send(0x7F, "");
							std::this_thread::sleep_for(std::chrono::seconds(1));
						}
						p.finish();
						figures f;
						f.mbit = bytes * 8.0 / seconds / 1e6;
						if (summarize(end_ns, dropped, &f)) {
							printf("RESULT %zu %zu %zu %zu %.1f %.1f %.2f\n", f.made, f.shown,
							       f.arrived, f.dropped, f.p50, f.p99, f.mbit);
							rc = 0;
						}
					}
					p.finish();
					caller.wait();
				}
			}
			host_stop_output();
		}
		video_encoder_set_packet_hook(nullptr);
		host_shutdown();
		fs::remove_all(root);
	}
	ns.destroy();
	return rc;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 6 && strcmp(argv[1], "--one") == 0)
		return measure(strcmp(argv[2], "kcp") == 0, atof(argv[3]), atof(argv[4]), atoi(argv[5]));
	setvbuf(stdout, nullptr, _IOLBF, 0);
	int seconds = argc > 1 ? atoi(argv[1]) : 20;
	if (seconds < 5 || seconds > 120 || (argc > 2 && argc != 5)) {
		fprintf(stderr, "usage: %s [seconds 5..120] [plain|kcp rate loss]\n", argv[0]);
		return 2;
	}
	if (geteuid() != 0) {
		fprintf(stderr, "needs root: the link runs between network namespaces of its own\n");
		return 1;
	}
	xvfb_display display("1280x720x24");
	if (display.name.empty()) {
		fprintf(stderr, "Xvfb did not start (package xvfb)\n");
		return 1;
	}
	setenv("DISPLAY", display.name.c_str(), 1);
	struct run_case {
		bool kcp;
		double rate, loss;
		figures f;
		bool ok = false;
	};
	std::vector<run_case> cases;
	if (argc == 5) {
		cases.push_back({strcmp(argv[2], "kcp") == 0, atof(argv[3]), atof(argv[4])});
	} else {
		for (double rate : {5.0, 10.0, 20.0})
			for (double loss : {0.0, 1.0, 2.0})
				for (bool kcp : {false, true})
					cases.push_back({kcp, rate, loss});
	}
	printf("the test host, 1280x720 at 60 fps, video at 80 %% of the rate, %d s a run, 30 ms round trip\n"
	       "delay: the encoder's hand-over to the last RTP packet at the player; video: Mbit/s of\n"
	       "video RTP that arrived\n", seconds);
	printf("%-14s %5s %5s %8s %8s %8s %8s %8s %8s %8s\n", "transport", "Mbit", "loss%", "<=100ms%", "p50 ms",
	       "p99 ms", "made", "dropped", "late", "video");
	for (run_case &c : cases) {
		char rate[32], loss[32];
		snprintf(rate, sizeof rate, "%g", c.rate);
		snprintf(loss, sizeof loss, "%g", c.loss);
		std::string line = bench_child_result(argv[0], {"--one", c.kcp ? "kcp" : "plain", rate, loss,
								std::to_string(seconds)});
		std::istringstream in(line);
		figures &f = c.f;
		c.ok = (bool)(in >> f.made >> f.shown >> f.arrived >> f.dropped >> f.p50 >> f.p99 >> f.mbit);
		const char *name = c.kcp ? "pseudo-TCP+KCP" : "pseudo-TCP";
		if (!c.ok) {
			printf("%-14s %5g %5g   failed\n", name, c.rate, c.loss);
			continue;
		}
		printf("%-14s %5g %5g %8.1f %8.0f %8.0f %8zu %8zu %8zu %8.2f\n", name, c.rate, c.loss,
		       100.0 * f.shown / f.made, f.p50, f.p99, f.made, f.dropped,
		       f.made - f.arrived - std::min(f.dropped, f.made - f.arrived), f.mbit);
	}
	auto find = [&](bool kcp, double rate) -> const run_case * {
		for (const run_case &c : cases)
			if (c.kcp == kcp && c.rate == rate && c.loss == 1.0 && c.ok)
				return &c;
		return nullptr;
	};
	auto share = [](const run_case *c) { return c ? 100.0 * c->f.shown / c->f.made : 0; };
	printf("goals (inside KCP, 30 ms, 1 %% loss; plain pseudo-TCP in this run beside it):\n");
	if (const run_case *k = find(true, 20)) {
		const run_case *p = find(false, 20);
		printf("  20 Mbit/s: p99 %.0f ms (goal <= 250; plain %.0f, ratio %.2f), %.1f %% within 100 ms, "
		       "%zu frames dropped\n", k->f.p99, p ? p->f.p99 : 0, p && p->f.p99 > 0 ? k->f.p99 / p->f.p99 : 0,
		       share(k), k->f.dropped);
	}
	if (const run_case *k = find(true, 10))
		printf("  10 Mbit/s: %.1f %% within 100 ms (goal >= 95; plain %.1f), p99 %.0f ms\n", share(k),
		       share(find(false, 10)), k->f.p99);
	return 0;
}
