// The UDP send path of a 1080p60 stream of synthetic H.264 access units, in
// three parts, each line ending with its figure against its baseline:
// 1. CPU of the whole path (rtsp_output_data, the packet queue, the send
//    thread, the RTP muxer, the video header, the batches on each sending
//    way, paced and not) against a plain sendto loop of the very same
//    datagrams, both a frame at a time at 60 frames a second, at 20 and
//    100 Mbit/s, after a warm-up on both sides, medians of three rounds;
// 2. what pacing adds to a frame's last datagram at 20 Mbit/s (p50, p99);
// 3. as root: frames lost over a veth pair in a network namespace shaped by
//    tc tbf (300 Mbit/s, a 16 KB queue), back to back against paced.
#include "packet_queue.h"
#include "rtsp_client.h"
#include "rtsp_media.h"
#include "rtsp_output.h"
#include "udp_batch.h"
#include "../tests/unit/rtsp_test_client.h"

#include <util/base.h>
#include <util/bmem.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

// The process environment, passed to posix_spawnp so that ip and tc run with this process's PATH
// and variables.
extern char **environ;

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int fps = 60;
// Integer division: 1000000 / 60 gives 16666 µs, so 60 intervals come to 999960 µs, a touch under
// a second.
constexpr auto frame_interval = std::chrono::microseconds(1000000 / fps);
constexpr int rounds = 3;

// User plus system CPU of every thread in the process, the sink's receiver included, which is why
// callers subtract the sink's own thread time.
double process_cpu(void)
{
	rusage usage;
	getrusage(RUSAGE_SELF, &usage);
	return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
	       (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Reads one thread's CPU clock; if the clock id can't be had, it returns 0 rather than failing.
double thread_cpu(pthread_t thread)
{
	clockid_t id;
	timespec t = {};
	if (pthread_getcpuclockid(thread, &id) == 0)
		clock_gettime(id, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}

// A UDP receiver in a thread of its own; keeps the datagrams when asked.
// Its CPU is left out of the sender's figures, and it drains its socket
// every millisecond rather than waiting on it, so that no sender pays for
// waking it (a receiver on another machine costs the host nothing).
struct sink {
	int fd = -1;
	uint16_t port = 0;
	std::atomic<bool> stop{false};
	std::atomic<bool> keep{false};
	std::atomic<long> count{0};
	std::vector<std::string> kept;
	std::thread thread;

	void start()
	{
		fd = socket(AF_INET, SOCK_DGRAM, 0);
		int size = 16 << 20;
		// SO_RCVBUFFORCE needs CAP_NET_ADMIN; without it, the call falls back to SO_RCVBUF, which
		// the kernel caps at net.core.rmem_max.
		if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
			setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
		sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		// sin_port is still 0 from the zeroing, so the kernel picks a free port, and getsockname
		// reads back which one.
		bind(fd, (sockaddr *)&sin, sizeof(sin));
		socklen_t len = sizeof(sin);
		getsockname(fd, (sockaddr *)&sin, &len);
		port = ntohs(sin.sin_port);
		thread = std::thread([this] {
			char buf[65536];
			while (!stop) {
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
				ssize_t n;
				// With MSG_DONTWAIT, recv returns -1 once the socket is empty, so each wake-up
				// drains everything queued and then sleeps again.
				while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) >= 0) {
					count++;
					if (keep)
						kept.emplace_back(buf, (size_t)n);
				}
			}
		});
	}
	// Waits until `total` datagrams arrived or nothing came for 200 ms.
	void settle(long total)
	{
		long last = -1;
		// Always sleeps at least once unless the total is already reached, because last starts at
		// -1; it stops when a 200 ms wait brought no new datagram.
		while (count < total && count != last) {
			last = count;
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
		}
	}
	double cpu() { return thread_cpu(thread.native_handle()); }
	void finish()
	{
		stop = true;
		thread.join();
		close(fd);
	}
};

// Access units as an encoder hands them over: reference-counted buffers.
std::vector<encoder_packet> access_units(double mbits, int frames)
{
	// Bytes per frame at the given rate, e.g. 20 Mbit/s gives 20e6 / 8 / 60 = 41666.
	const size_t average = (size_t)(mbits * 1e6 / 8 / fps);
	std::vector<encoder_packet> out;
	for (int i = 0; i < frames; i++) {
		bool key = i % fps == 0;
		// Key frames are four times the average and the other 59 are scaled by 56/59, so a second
		// still sums to about 60 averages; at 20 Mbit/s that is 166664 and 39547 bytes.
		size_t size = key ? average * 4 : average * (fps - 4) / (fps - 1);
		// A long holding the reference count sits just before the access unit, and pkt.data points
		// past it; the one reference is dropped by release_all.
		long *refs = (long *)bzalloc(sizeof(long) + size);
		*refs = 1;
		uint8_t *au = (uint8_t *)(refs + 1);
		const uint8_t start[] = {0, 0, 0, 1, (uint8_t)(key ? 0x65 : 0x41)};
		memcpy(au, start, sizeof(start));
		// OR-ing with 0x01 makes every filler byte odd, so no zero bytes occur and no start code
		// can appear inside the payload.
		for (size_t k = sizeof(start); k < size; k++)
			au[k] = (uint8_t)(k * 13 + i) | 0x01;
		encoder_packet pkt = {};
		pkt.data = au;
		pkt.size = size;
		pkt.pts = pkt.dts = i;
		// Decode time in µs, e.g. frame 3 gives 3 * 1000000 / 60 = 50000.
		pkt.dts_usec = (int64_t)i * 1000000 / fps;
		pkt.timebase_num = 1;
		pkt.timebase_den = fps;
		pkt.type = OBS_ENCODER_VIDEO;
		pkt.keyframe = key;
		pkt.priority = pkt.drop_priority = key ? 3 : 2;
		out.push_back(pkt);
	}
	return out;
}

void release_all(std::vector<encoder_packet> &aus)
{
	for (encoder_packet &pkt : aus)
		obs_encoder_packet_release(&pkt);
}

// CPU seconds the process spent sending (the sink's left out).
struct cost {
	double cpu;
	long datagrams;
};

cost run_send_path(std::vector<encoder_packet> &aus, sink &to, bool keep)
{
	obs_data_t *settings = obs_data_create();
	// 100000 ms is far longer than the four-second run.
	obs_data_set_int(settings, "drop_threshold_ms", 100000);
	rtsp_stream *s = rtsp_stream_new(settings, nullptr);
	obs_data_release(settings);
	rtsp_client *c = loopback_client();
	std::string setup = "SETUP streamid=video RTSP/1.0\r\nTransport: RTP/AVP;client_port=" +
			    std::to_string(to.port) + "\r\n\r\n";
	rtsp_handle_command(c, (const uint8_t *)setup.data(), setup.size());
	c->media[0].ready = 1; // punched
	rtsp_client_register(c);
	s->active = true;
	// The send thread is started before the first frame is handed over.
	send_thread_begin(s);

	to.keep = keep;
	long before = to.count;
	double sink_before = to.cpu(), cpu_before = process_cpu();
	auto next = clock_type::now();
	for (encoder_packet &pkt : aus) {
		std::this_thread::sleep_until(next);
		next += frame_interval;
		// The struct is copied for each call; the buffer behind data is shared, since aus is fed
		// again in every round.
		encoder_packet handed = pkt;
		rtsp_output_data(s, &handed);
	}
	// CPU is read after rtsp_deactivate, so the figure includes whatever that call does.
	rtsp_deactivate(s);
	double cpu = process_cpu() - cpu_before;
	// The client's packet_index gives the datagram count that settle waits for and that the
	// per-datagram figure divides by.
	long sent = c->packet_index;
	to.settle(before + sent);
	cpu -= to.cpu() - sink_before;
	to.keep = false;
	rtsp_client_close(c);
	rtsp_stream_free(s);
	return {cpu, sent};
}

// The video header's flag of a frame's first datagram.
bool starts_frame(const std::string &d)
{
	// Datagrams of 24 bytes or fewer never count as starting a frame.
	return d.size() > 24 && (d[24] & 0x4);
}

// The same datagrams, a frame's worth at each frame time.
cost run_plain(const std::vector<std::string> &datagrams, sink &to)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in dst = {};
	dst.sin_family = AF_INET;
	dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	dst.sin_port = htons(to.port);
	long before = to.count;
	double sink_before = to.cpu(), cpu_before = process_cpu();
	auto next = clock_type::now();
	for (const std::string &d : datagrams) {
		// The loop sleeps only before a frame's first datagram, so each frame goes out as one
		// unpaced burst of sendto calls, the same schedule the send path is fed at.
		if (starts_frame(d)) {
			std::this_thread::sleep_until(next);
			next += frame_interval;
		}
		sendto(fd, d.data(), d.size(), 0, (sockaddr *)&dst, sizeof(dst));
	}
	double cpu = process_cpu() - cpu_before;
	to.settle(before + (long)datagrams.size());
	cpu -= to.cpu() - sink_before;
	close(fd);
	return {cpu, (long)datagrams.size()};
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	// Picks the upper middle element for an even count; with three rounds this is index 1.
	return v[v.size() / 2];
}

void part_cpu(void)
{
	printf("1. send path CPU against a plain sendto loop of the same datagrams, both a frame "
	       "at a time at 60 fps (medians of %d rounds)\n", rounds);
	printf("%-10s %-8s %-6s %10s %14s %14s %8s\n", "bitrate", "way", "pacing", "datagrams",
	       "path us/dgram", "plain us/dgram", "ratio");
	// Indexed by the batch constant in ways, so the order here has to match the values of
	// UDP_BATCH_GSO, UDP_BATCH_MMSG and UDP_BATCH_SINGLE.
	const char *names[] = {"GSO", "sendmmsg", "sendto"};
	// Three ways paced, plus GSO once without pacing.
	const std::pair<int, bool> ways[] = {
		{UDP_BATCH_GSO, true}, {UDP_BATCH_MMSG, true}, {UDP_BATCH_SINGLE, true}, {UDP_BATCH_GSO, false}};
	for (double mbits : {20.0, 100.0}) {
		// 240 frames: four seconds with four key frames.
		std::vector<encoder_packet> aus = access_units(mbits, 4 * fps);
		sink to;
		to.start();
		udp_batch_configure(UDP_BATCH_GSO, true);
		to.kept.clear();
		// The datagrams the path produced are kept so that the plain loop replays exactly the same
		// bytes.
		run_send_path(aus, to, true); // warm-up on both sides
		std::vector<std::string> datagrams = to.kept;
		run_plain(datagrams, to);
		std::vector<double> path_us[4], plain_us[4], ratios[4];
		long sent[4] = {};
		for (int round = 0; round < rounds; round++)
			for (int w = 0; w < 4; w++) {
				udp_batch_configure(ways[w].first, ways[w].second);
				to.kept.clear();
				cost path = run_send_path(aus, to, true);
				// Each round's plain loop replays what the path sent in that same round and way.
				datagrams = to.kept;
				cost plain = run_plain(datagrams, to);
				sent[w] = path.datagrams;
				path_us[w].push_back(path.cpu * 1e6 / path.datagrams);
				plain_us[w].push_back(plain.cpu * 1e6 / plain.datagrams);
				// The ratio is taken per round, and its median is printed, which need not equal
				// the ratio of the two printed medians.
				ratios[w].push_back(path_us[w].back() / plain_us[w].back());
			}
		for (int w = 0; w < 4; w++)
			printf("%-10s %-8s %-6s %10ld %14.2f %14.2f %8.2f\n",
			       (std::to_string((int)mbits) + " Mbit/s").c_str(), names[ways[w].first],
			       ways[w].second ? "paced" : "burst", sent[w], median(path_us[w]),
			       median(plain_us[w]), median(ratios[w]));
		to.finish();
		release_all(aus);
	}
	// Leaves batching as GSO, paced, for the parts that follow.
	udp_batch_configure(UDP_BATCH_GSO, true);
}

// Frames of numbered datagrams: frame number, index, count, then filler.
std::vector<std::vector<std::string>> numbered_frames(double mbits, int frames)
{
	const size_t average = (size_t)(mbits * 1e6 / 8 / fps);
	std::vector<std::vector<std::string>> out;
	for (int f = 0; f < frames; f++) {
		size_t size = f % fps == 0 ? average * 4 : average * (fps - 4) / (fps - 1);
		// Ceiling division into 1044-byte datagrams: 39547 bytes gives 40590 / 1044 = 38
		// datagrams, the last one 39547 − 37 × 1044 = 919 bytes.
		uint16_t count = (uint16_t)((size + 1043) / 1044);
		std::vector<std::string> frame;
		for (uint16_t i = 0; i < count; i++) {
			std::string d(i + 1 < count ? 1044 : size - 1044 * (size_t)i, 'x');
			// Guarantees room for the 8-byte header even if the last piece is shorter.
			d.resize(std::max<size_t>(d.size(), 8));
			// Frame number, index and count are stored in network byte order; the receiver in
			// shaped_run reads the first two back.
			uint32_t number = htonl((uint32_t)f);
			uint16_t index = htons(i), total = htons(count);
			memcpy(&d[0], &number, 4);
			memcpy(&d[4], &index, 2);
			memcpy(&d[6], &total, 2);
			frame.push_back(d);
		}
		out.push_back(frame);
	}
	return out;
}

// Sends frames at 60 a second through a batch; returns each frame's time
// from its first send call to the return of its last, in milliseconds.
std::vector<double> send_frames(const std::vector<std::vector<std::string>> &frames, int fd,
				const sockaddr_storage &to)
{
	udp_batch batch = {};
	std::vector<double> spans;
	auto next = clock_type::now();
	for (const auto &frame : frames) {
		std::this_thread::sleep_until(next);
		next += frame_interval;
		for (const std::string &d : frame)
			udp_batch_add(&batch, (const uint8_t *)d.data(), d.size());
		// Timing starts after the datagrams are queued, so a span covers only the flush and any
		// pacing it adds.
		auto t0 = clock_type::now();
		udp_batch_flush(&batch, fd, &to);
		spans.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
	}
	udp_batch_free(&batch);
	return spans;
}

double percentile(std::vector<double> v, double p)
{
	std::sort(v.begin(), v.end());
	// Index floor(p × n), clamped to the last element: for 240 spans, p50 is index 120 and p99 is
	// index 237.
	return v[std::min(v.size() - 1, (size_t)(p * v.size()))];
}

void part_pacing_delay(void)
{
	printf("\n2. time to a frame's last datagram at 20 Mbit/s, 60 fps (ms)\n");
	printf("%-14s %8s %8s %14s\n", "sending", "p50", "p99", "added p50");
	auto frames = numbered_frames(20, 4 * fps);
	sink to;
	to.start();
	sockaddr_storage address = {};
	auto *sin = (sockaddr_in *)&address;
	sin->sin_family = AF_INET;
	sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	sin->sin_port = htons(to.port);
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	// One untimed pass without pacing, then a timed pass without pacing and a timed pass with it,
	// all on the same socket and sink.
	udp_batch_configure(UDP_BATCH_GSO, false);
	send_frames(frames, fd, address); // warm-up
	auto burst = send_frames(frames, fd, address);
	udp_batch_configure(UDP_BATCH_GSO, true);
	auto paced = send_frames(frames, fd, address);
	close(fd);
	to.finish();
	printf("%-14s %8.3f %8.3f\n", "back to back", percentile(burst, 0.5), percentile(burst, 0.99));
	// Added p50 is the paced median minus the back-to-back median.
	printf("%-14s %8.3f %8.3f %14.3f\n", "paced", percentile(paced, 0.5), percentile(paced, 0.99),
	       percentile(paced, 0.5) - percentile(burst, 0.5));
}

int run_command(std::vector<std::string> args)
{
	std::vector<char *> argv;
	// args is taken by value, so these are mutable copies that argv can point into.
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	pid_t pid;
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	// The child's stderr is sent to /dev/null, which hides ip's complaints, e.g. when cleanup
	// finds nothing to delete.
	posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
	int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	if (spawned != 0)
		return -1;
	int status = 0;
	waitpid(pid, &status, 0);
	// Returns -1 when the spawn failed or the child did not exit normally, otherwise its exit
	// code.
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Complete frames a receiver inside the namespace got.
int shaped_run(const std::string &ns, const std::string &peer_ip, bool paced,
	       const std::vector<std::vector<std::string>> &frames)
{
	// 0 means the receiver isn't ready yet, −1 means it could not enter the namespace, and any
	// other value is its bound port.
	std::atomic<int> port{0};
	std::atomic<bool> stop{false};
	std::set<std::pair<uint32_t, uint16_t>> got;
	std::thread receiver([&] {
		int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY);
		// setns switches only this thread into the namespace; the sending thread stays in the
		// host's namespace, on the far side of the shaped veth.
		if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) {
			port = -1;
			return;
		}
		close(nsfd);
		int fd = socket(AF_INET, SOCK_DGRAM, 0);
		int size = 16 << 20;
		setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
		sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		inet_pton(AF_INET, peer_ip.c_str(), &sin.sin_addr);
		bind(fd, (sockaddr *)&sin, sizeof(sin));
		socklen_t len = sizeof(sin);
		getsockname(fd, (sockaddr *)&sin, &len);
		port = ntohs(sin.sin_port);
		char buf[2048];
		while (!stop) {
			pollfd p = {fd, POLLIN, 0};
			if (poll(&p, 1, 20) == 1)
				while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) >= 8) {
					uint32_t f;
					uint16_t i;
					memcpy(&f, buf, 4);
					memcpy(&i, buf + 4, 2);
					got.insert({ntohl(f), ntohs(i)});
				}
		}
		close(fd);
	});
	// Busy-waits for the receiver's signal before the address can be built.
	while (port == 0)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	if (port < 0) {
		receiver.join();
		return -1;
	}
	sockaddr_storage address = {};
	auto *sin = (sockaddr_in *)&address;
	sin->sin_family = AF_INET;
	inet_pton(AF_INET, peer_ip.c_str(), &sin->sin_addr);
	sin->sin_port = htons((uint16_t)port.load());
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	udp_batch_configure(UDP_BATCH_GSO, paced);
	send_frames(frames, fd, address);
	close(fd);
	// Gives queued datagrams 300 ms to cross the shaped link before the receiver stops.
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	stop = true;
	receiver.join();
	udp_batch_configure(UDP_BATCH_GSO, true);
	int complete = 0;
	for (size_t f = 0; f < frames.size(); f++) {
		bool whole = true;
		// got is read only after join, and a frame counts as whole only if every index from 0 to
		// its datagram count − 1 arrived.
		for (uint16_t i = 0; i < frames[f].size() && whole; i++)
			whole = got.count({(uint32_t)f, i}) > 0;
		complete += whole;
	}
	return complete;
}

void part_shaped_link(void)
{
	printf("\n3. frames lost over a shaped link (veth, tc tbf 300 Mbit/s, 16 KB queue), "
	       "20 Mbit/s, 60 fps\n");
	if (geteuid() != 0) {
		printf("skipped: needs root for a network namespace\n");
		return;
	}
	std::string pid = std::to_string(getpid());
	// Names carry the pid so that two runs do not collide.
	std::string ns = "tolva-bench-" + pid, a = "tbv" + pid + "a", b = "tbv" + pid + "b";
	std::string net = "10.213." + std::to_string(getpid() % 250) + ".";
	// The && chain stops at the first failing command, and cleanup below runs either way.
	bool ready = run_command({"ip", "netns", "add", ns}) == 0 &&
		     run_command({"ip", "link", "add", a, "type", "veth", "peer", "name", b}) == 0 &&
		     run_command({"ip", "link", "set", b, "netns", ns}) == 0 &&
		     run_command({"ip", "addr", "add", net + "1/30", "dev", a}) == 0 &&
		     run_command({"ip", "link", "set", a, "up"}) == 0 &&
		     run_command({"ip", "-n", ns, "addr", "add", net + "2/30", "dev", b}) == 0 &&
		     run_command({"ip", "-n", ns, "link", "set", b, "up"}) == 0 &&
		     run_command({"tc", "qdisc", "add", "dev", a, "root", "tbf", "rate", "300mbit",
				  "burst", "4kb", "limit", "16kb"}) == 0;
	if (ready) {
		// 300 frames, five seconds, sent once back to back and once paced.
		auto frames = numbered_frames(20, 5 * fps);
		int burst = shaped_run(ns, net + "2", false, frames);
		int paced = shaped_run(ns, net + "2", true, frames);
		printf("%-14s %8s %8s\n", "sending", "frames", "lost");
		printf("%-14s %8zu %8d\n", "back to back", frames.size(), (int)frames.size() - burst);
		printf("%-14s %8zu %8d\n", "paced", frames.size(), (int)frames.size() - paced);
	} else {
		printf("skipped: the namespace or the shaping could not be set up\n");
	}
	// Deleting one veth end removes its peer as well.
	run_command({"ip", "link", "del", a});
	run_command({"ip", "netns", "del", ns});
}

// Log handler that discards every libobs message, so the tables stay readable.
void quiet(int, const char *, va_list, void *)
{
}

} // namespace

// Runs the parts named by the argument ("123" by default).
int main(int argc, char **argv)
{
	// The parts always run in the order 1, 2, 3, whatever order the digits come in, e.g. "31" runs
	// part 1 and then part 3.
	std::string parts = argc > 1 ? argv[1] : "123";
	base_set_log_handler(quiet, nullptr);
	if (parts.find('1') != std::string::npos)
		part_cpu();
	if (parts.find('2') != std::string::npos)
		part_pacing_delay();
	if (parts.find('3') != std::string::npos)
		part_shaped_link();
	return 0;
}
