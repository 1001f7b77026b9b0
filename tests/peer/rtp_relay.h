// Receiving our RTP media with ffmpeg: loopback UDP sockets, a relay that
// strips the 20-byte video header (and clears the extension bit) before
// ffmpeg sees the packets, ffmpeg receivers reading SDP files, and framemd5
// results.
#pragma once

#include "../unit/test_wait.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace rtp_relay {

inline int udp_bound(uint16_t port, uint16_t *bound)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	sin.sin_port = htons(port);
	if (bind(fd, (sockaddr *)&sin, sizeof(sin)) != 0) {
		close(fd);
		return -1;
	}
	socklen_t len = sizeof(sin);
	getsockname(fd, (sockaddr *)&sin, &len);
	*bound = ntohs(sin.sin_port);
	int size = 4 << 20;
	setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
	return fd;
}

inline uint16_t free_even_port(void)
{
	for (;;) {
		uint16_t port = 0;
		int fd = udp_bound(0, &port);
		if (fd < 0)
			continue;
		close(fd);
		port &= ~1;
		uint16_t a = 0, b = 0;
		int fa = udp_bound(port, &a), fb = udp_bound(port + 1, &b);
		if (fa >= 0)
			close(fa);
		if (fb >= 0)
			close(fb);
		if (fa >= 0 && fb >= 0)
			return port;
	}
}

inline void send_to(int fd, const void *bytes, size_t n, uint16_t port)
{
	sockaddr_in to = {};
	to.sin_family = AF_INET;
	to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	to.sin_port = htons(port);
	sendto(fd, bytes, n, 0, (sockaddr *)&to, sizeof(to));
}

// Sends one RTP packet from fd to ffmpeg's port; video packets lose their
// 20-byte header and the extension bit that announces it. False when the
// packet is too short (or video without the header) and was not sent.
inline bool forward_rtp(int fd, uint8_t *rtp, size_t n, uint16_t target, bool video)
{
	if (n < 12)
		return false;
	if (video) {
		if (n < 32 || !(rtp[0] & 0x10))
			return false;
		rtp[0] &= ~0x10;
		memmove(rtp + 12, rtp + 32, n - 32);
		n -= 20;
	}
	send_to(fd, rtp, n, target);
	return true;
}

// Whether an H.264 RTP packet (packetization mode 1, no extension) carries
// a sequence parameter set or a slice of an IDR picture, alone, first in an
// aggregation or as the start of a fragment.
inline bool h264_key_packet(const uint8_t *rtp, size_t n)
{
	size_t at = 12 + 4 * (size_t)(rtp[0] & 0x0F);
	if (n < at + 4)
		return false;
	int type = rtp[at] & 0x1F;
	if (type == 24) // STAP-A: its first unit's header after a 2-byte size
		type = rtp[at + 3] & 0x1F;
	else if (type == 28) // FU-A: the unit's type in the FU header
		type = (rtp[at + 1] & 0x80) ? rtp[at + 1] & 0x1F : 0;
	return type == 7 || type == 5;
}

// Forwards datagrams to ffmpeg; for video without the 20-byte header.
struct relay {
	int fd = -1;
	uint16_t port = 0;
	uint16_t target = 0;
	bool video = false;
	std::atomic<bool> stop{false};
	std::atomic<int> count{0};
	// Packets from the first key frame on (video; audio: all of them), and
	// the packets and encoded frames before it.
	std::atomic<int> keyed{0};
	std::atomic<int> before_key{0};
	std::atomic<int> frames_before_key{0};
	std::thread thread;

	void run()
	{
		uint8_t buf[4096];
		while (!stop) {
			pollfd p = {fd, POLLIN, 0};
			if (poll(&p, 1, 50) != 1)
				continue;
			ssize_t n = recv(fd, buf, sizeof(buf), 0);
			// The video header's flags: 0x4 marks a frame's first packet.
			bool frame_start = video && n >= 32 && (buf[24] & 0x4);
			if (n <= 0 || !forward_rtp(fd, buf, (size_t)n, target, video))
				continue;
			count++;
			if (keyed || !video || h264_key_packet(buf, (size_t)n - 20)) {
				keyed++;
			} else {
				before_key++;
				frames_before_key += frame_start;
			}
		}
	}
};

// Whether some socket is bound to the UDP port (ffmpeg's receivers).
inline bool udp_listening(uint16_t port)
{
	std::ifstream in("/proc/net/udp");
	std::string line;
	char want[8];
	snprintf(want, sizeof(want), ":%04X ", port);
	while (std::getline(in, line))
		if (line.find(want) != std::string::npos && line.find(want) < 30)
			return true;
	return false;
}

inline std::string temp_dir(void)
{
	char tmpl[] = "/tmp/tolva-rtp-XXXXXX";
	return mkdtemp(tmpl);
}

inline pid_t spawn(const std::vector<std::string> &args, const std::string &log)
{
	std::vector<char *> argv;
	for (const std::string &a : args)
		argv.push_back((char *)a.c_str());
	argv.push_back(nullptr);
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	posix_spawn_file_actions_adddup2(&fa, 1, 2);
	pid_t pid = -1;
	posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&fa);
	return pid;
}

// Runs a program to its end, for up to `seconds`: its exit code, or -1 when
// it did not end in time (it is then killed, and says so on stderr).
inline int run(const std::vector<std::string> &args, const std::string &log, int seconds = 120)
{
	pid_t pid = spawn(args, log);
	if (pid <= 0)
		return -1;
	int status = 0;
	if (!child_ended(pid, seconds, &status)) {
		fprintf(stderr, "%s did not end in %d s, killed; see %s\n", args[0].c_str(), seconds,
			log.c_str());
		return -1;
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The hash column of a framemd5 file, per stream index.
inline std::vector<std::string> hashes(const std::string &path, int stream)
{
	std::vector<std::string> out;
	std::ifstream in(path);
	std::string line;
	while (std::getline(in, line)) {
		if (line.empty() || line[0] == '#')
			continue;
		if (atoi(line.c_str()) != stream)
			continue;
		out.push_back(line.substr(line.rfind(',') + 1));
	}
	return out;
}

// Frames of a framemd5 file whose decoded size is `size` bytes.
inline int frames_of_size(const std::string &path, int stream, long size)
{
	std::ifstream in(path);
	std::string line;
	int count = 0;
	while (std::getline(in, line)) {
		if (line.empty() || line[0] == '#' || atoi(line.c_str()) != stream)
			continue;
		// stream, dts, pts, duration, size, hash
		size_t end = line.rfind(',');
		size_t start = end == std::string::npos ? end : line.rfind(',', end - 1);
		if (start != std::string::npos && atol(line.c_str() + start + 1) == size)
			count++;
	}
	return count;
}

// Writes <dir>/<kind>.sdp for one RTP stream on 127.0.0.1:port (video H.264
// with payload type 96, audio Opus with 97) and starts an ffmpeg that decodes
// it into <dir>/got_<kind>.md5, a line a frame as it comes (log in
// <dir>/<kind>.log).
inline pid_t spawn_receiver(const std::string &dir, const std::string &kind, uint16_t port,
			    bool video)
{
	const std::string head = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\n"
				 "c=IN IP4 127.0.0.1\r\nt=0 0\r\n";
	std::ofstream sdp(dir + "/" + kind + ".sdp");
	if (video)
		sdp << head << "m=video " << port << " RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
		    << "a=fmtp:96 packetization-mode=1\r\n";
	else
		sdp << head << "m=audio " << port << " RTP/AVP 97\r\na=rtpmap:97 opus/48000/2\r\n";
	sdp.close();
	std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-y", "-loglevel",
					 "verbose", "-protocol_whitelist", "file,udp,rtp",
					 "-reorder_queue_size", "0", "-threads", "1",
					 "-analyzeduration", "500000", "-i", dir + "/" + kind + ".sdp"};
	if (video)
		args.insert(args.end(), {"-fps_mode", "passthrough"});
	// Each frame's line is written as it is decoded: a test can wait for
	// the frames it needs before it stops the stream.
	args.insert(args.end(), {"-flush_packets", "1", "-f", "framemd5", dir + "/got_" + kind + ".md5"});
	return spawn(args, dir + "/" + kind + ".log");
}

// A player's media receiver: one ffmpeg per stream (video 0, audio 1), each
// fed by its relay. The relays' ports are the client ports to announce; punch
// datagrams leave from them.
struct media_receiver {
	std::string dir;
	pid_t ffmpeg[2] = {-1, -1};
	bool stopping[2] = {false, false};
	relay relays[2];

	// Starts both ffmpegs and relays in dir; false when something failed.
	bool open(const std::string &folder)
	{
		dir = folder;
		uint16_t vport = free_even_port(), aport = free_even_port();
		while (aport == vport)
			aport = free_even_port();
		ffmpeg[0] = spawn_receiver(dir, "video", vport, true);
		ffmpeg[1] = spawn_receiver(dir, "audio", aport, false);
		for (int i = 0; i < 500 && !(udp_listening(vport) && udp_listening(aport)); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		uint16_t targets[2] = {vport, aport};
		for (int i = 0; i < 2; i++) {
			relays[i].fd = udp_bound(0, &relays[i].port);
			relays[i].target = targets[i];
			relays[i].video = i == 0;
			if (relays[i].fd >= 0)
				relays[i].thread = std::thread(&relay::run, &relays[i]);
		}
		return ffmpeg[0] > 0 && ffmpeg[1] > 0 && relays[0].fd >= 0 && relays[1].fd >= 0;
	}

	uint16_t client_port(int stream) const { return relays[stream].port; }
	int relayed(int stream) const { return relays[stream].count; }
	// Packets a decoder can use: video from the first key frame on.
	int decodable(int stream) const { return relays[stream].keyed; }
	int before_key() const { return relays[0].before_key; }
	// Frames the decoder of a stream has written so far.
	size_t decoded(int stream) const
	{
		return hashes(dir + (stream ? "/got_audio.md5" : "/got_video.md5"), 0).size();
	}
	int frames_before_key() const { return relays[0].frames_before_key; }

	// The player's first datagram to the host's port of the stream.
	void punch(int stream, uint16_t server_port) const { send_to(relays[stream].fd, "x", 1, server_port); }

	// Asks both ffmpegs to end (SIGINT, once). ffmpeg acts on it between two
	// packets: media must keep arriving until they have ended.
	void stop_decoders()
	{
		for (int i = 0; i < 2; i++)
			if (ffmpeg[i] > 0 && !stopping[i])
				stopping[i] = kill(ffmpeg[i], SIGINT) == 0;
	}

	// Whether both ffmpegs have ended (reaping them).
	bool decoders_ended()
	{
		for (pid_t &pid : ffmpeg)
			if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid)
				pid = -1;
		return ffmpeg[0] <= 0 && ffmpeg[1] <= 0;
	}

	// Ends both ffmpegs and the relays. Whether each ffmpeg ended on its
	// SIGINT (its results are then complete) within 20 s; one that did not
	// (no packet came to end its wait) is killed, and stderr says so.
	bool finish()
	{
		stop_decoders();
		bool complete = true;
		for (pid_t &pid : ffmpeg) {
			if (pid > 0 && !child_ended(pid, 20)) {
				fprintf(stderr, "ffmpeg (%s) did not end on SIGINT in 20 s, killed; see %s\n",
					&pid == &ffmpeg[0] ? "video" : "audio", dir.c_str());
				complete = false;
			}
			pid = -1;
		}
		for (relay &r : relays) {
			r.stop = true;
			if (r.thread.joinable())
				r.thread.join();
			if (r.fd >= 0)
				close(r.fd);
			r.fd = -1;
		}
		return complete;
	}

	~media_receiver() { finish(); }
};

} // namespace rtp_relay
