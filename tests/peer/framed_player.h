// A player that speaks rfc4571_frame on a stream socket (TCP 47990, a tunnel
// socket, the far end of an ICE stream): HTTP-style requests and RTSP
// requests with their replies, control frames, and, from a reader thread,
// the host's interleaved media and server messages.
#pragma once

#include "../unit/framed_test_util.h"

#include <errno.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <string>
#include <utility>

struct framed_player {
	// Interleaved RTP as it arrives: the channel byte (0 video, 2 audio)
	// and the packet. Set before the connection starts.
	std::function<void(uint8_t channel, uint8_t *rtp, size_t n)> on_media;

	framed_player() = default;
	framed_player(const framed_player &) = delete;
	~framed_player() { finish(); }

	// Connects to the local port, waiting up to 10 s for a listener.
	bool connect(uint16_t port)
	{
		for (int i = 0; i < 1000; i++) {
			if (conn.connect_tcp(port)) {
				start();
				return true;
			}
			close(conn.fd);
			conn.fd = -1;
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		return false;
	}
	// Connects from the local address `from` (127.0.0.2, say) with a
	// receive buffer of `receive_buffer` bytes (0: the system's).
	bool connect_from(const char *from, uint16_t port, int receive_buffer = 0)
	{
		int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (receive_buffer > 0)
			setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
		sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = inet_addr(from);
		sockaddr_in to = {};
		to.sin_family = AF_INET;
		to.sin_port = htons(port);
		to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof a) != 0 ||
		    ::connect(fd, (sockaddr *)&to, sizeof to) != 0) {
			if (fd >= 0)
				close(fd);
			return false;
		}
		adopt(fd);
		return true;
	}
	// How fast the reader takes bytes off the socket: bytes per second,
	// 0 not at all (the peer stops reading), -1 as fast as they come.
	void read_pace(int bytes_per_second) { pace = bytes_per_second; }
	// Takes a connected stream socket.
	void adopt(int fd)
	{
		conn.fd = fd;
		start();
	}
	// Stops reading and closes the socket.
	void finish()
	{
		stop = true;
		if (reader.joinable())
			reader.join();
		if (conn.fd >= 0)
			close(conn.fd);
		conn.fd = -1;
	}

	bool send(uint8_t type, const std::string &payload)
	{
		std::lock_guard<std::mutex> lock(send_mutex);
		return conn.send_frame((uint16_t)(payload.size() + 1), type,
				       std::vector<uint8_t>(payload.begin(), payload.end()));
	}
	// One frame, given up after `ms` when the host takes no more (the
	// frame may then be cut short: the connection carries no more frames).
	bool send_within(uint8_t type, const std::string &payload, int ms)
	{
		std::lock_guard<std::mutex> lock(send_mutex);
		std::string frame = {(char)((payload.size() + 1) >> 8), (char)(payload.size() + 1),
				     (char)type};
		frame += payload;
		auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
		for (size_t off = 0; off < frame.size();) {
			ssize_t n = ::send(conn.fd, frame.data() + off, frame.size() - off,
					   MSG_DONTWAIT | MSG_NOSIGNAL);
			if (n > 0) {
				off += (size_t)n;
				continue;
			}
			if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
				return false;
			if (std::chrono::steady_clock::now() >= give_up)
				return false;
			pollfd p = {conn.fd, POLLOUT, 0};
			poll(&p, 1, 10);
		}
		return true;
	}
	// Sends the HTTP-style request again and again for `seconds`, as fast
	// as the host takes it (never waiting long for it); the requests sent.
	int flood(const std::string &request, int seconds)
	{
		int sent = 0;
		auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
		while (std::chrono::steady_clock::now() < end && send_within(3, request, 200))
			sent++;
		return sent;
	}
	bool control(const std::vector<uint8_t> &message, uint8_t type = 2)
	{
		return send(type, std::string(message.begin(), message.end()));
	}

	// One HTTP-style request and its reply ("" when none came in 20 s).
	std::string command(const std::string &request)
	{
		return send(3, request) ? reply() : "";
	}
	// The next HTTP-style reply ("" when none came in 20 s).
	std::string reply() { return next(http); }
	// One RTSP request and its reply; `body` gets the frame after a reply
	// with a Content-Length.
	std::string rtsp(const std::string &request, std::string *body = nullptr)
	{
		if (!send(5, request))
			return "";
		std::string reply = next(rtsp_replies);
		if (body && reply.find("Content-Length:") != std::string::npos)
			*body = next(rtsp_replies);
		return reply;
	}

	// Waits up to 20 s for a server message on the channel byte (channel
	// × 2) with the payload; true when it came (it is then taken).
	bool wait_message(uint8_t channel, const std::vector<uint8_t> &payload)
	{
		std::unique_lock<std::mutex> lock(m);
		return cv.wait_for(lock, std::chrono::seconds(20), [&] {
			for (auto it = messages.begin(); it != messages.end(); ++it)
				if (it->first == channel && it->second == payload) {
					messages.erase(it);
					return true;
				}
			return false;
		});
	}
	std::vector<std::pair<uint8_t, std::vector<uint8_t>>> take_messages()
	{
		std::lock_guard<std::mutex> lock(m);
		return std::exchange(messages, {});
	}
	// Waits up to `seconds` for the host to end the connection.
	bool wait_closed(int seconds = 20)
	{
		std::unique_lock<std::mutex> lock(m);
		return cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return closed; });
	}
	// HTTP-style replies read so far, taken or not.
	int replies_read()
	{
		std::lock_guard<std::mutex> lock(m);
		return http_count;
	}
	int media_frames(uint8_t channel)
	{
		std::lock_guard<std::mutex> lock(m);
		return channel < 4 ? media_count[channel] : 0;
	}

private:
	frame_client conn;
	std::thread reader;
	std::atomic<bool> stop{false};
	std::atomic<int> pace{-1};
	std::mutex send_mutex;
	std::mutex m;
	std::condition_variable cv;
	bool closed = false;
	std::deque<std::string> http, rtsp_replies;
	std::vector<std::pair<uint8_t, std::vector<uint8_t>>> messages;
	int media_count[4] = {};
	int http_count = 0;

	void start()
	{
		// A frame the host does not take within 20 s fails to send
		// instead of waiting for good.
		timeval limit = {20, 0};
		setsockopt(conn.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
		stop = false;
		reader = std::thread(&framed_player::read_loop, this);
	}

	std::string next(std::deque<std::string> &queue)
	{
		std::unique_lock<std::mutex> lock(m);
		if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return !queue.empty(); }))
			return "";
		std::string text = queue.front();
		queue.pop_front();
		return text;
	}

	void read_loop()
	{
		std::vector<uint8_t> in;
		uint8_t buf[65536];
		while (!stop) {
			// A paced reader takes its share every 50 ms.
			int rate = pace;
			if (rate >= 0) {
				std::this_thread::sleep_for(std::chrono::milliseconds(50));
				if (rate == 0)
					continue;
			}
			size_t want = rate > 0 ? std::max<size_t>(1, (size_t)rate / 20) : sizeof(buf);
			pollfd p = {conn.fd, POLLIN, 0};
			if (poll(&p, 1, 50) != 1)
				continue;
			ssize_t r = ::recv(conn.fd, buf, std::min(want, sizeof(buf)), 0);
			if (r <= 0) {
				std::lock_guard<std::mutex> lock(m);
				closed = true;
				cv.notify_all();
				return;
			}
			in.insert(in.end(), buf, buf + r);
			size_t used = 0;
			while (in.size() - used >= 3) {
				size_t n = (size_t)in[used] << 8 | in[used + 1];
				if (n < 1 || in.size() - used < 2 + n)
					break;
				frame(in[used + 2], in.data() + used + 3, n - 1);
				used += 2 + n;
			}
			in.erase(in.begin(), in.begin() + (ptrdiff_t)used);
		}
	}

	void frame(uint8_t type, uint8_t *payload, size_t n)
	{
		if (type == 5 && n >= 4 && (payload[0] == '$' || payload[0] == '@')) {
			size_t length = (size_t)payload[2] << 8 | payload[3];
			if (length > n - 4)
				return;
			if (payload[0] == '$') {
				if (on_media)
					on_media(payload[1], payload + 4, length);
				std::lock_guard<std::mutex> lock(m);
				if (payload[1] < 4)
					media_count[payload[1]]++;
				return;
			}
			std::lock_guard<std::mutex> lock(m);
			messages.emplace_back(payload[1],
					      std::vector<uint8_t>(payload + 4, payload + 4 + length));
			cv.notify_all();
			return;
		}
		std::lock_guard<std::mutex> lock(m);
		if (type == 3) {
			http.emplace_back((const char *)payload, n);
			http_count++;
		}
		else if (type == 5)
			rtsp_replies.emplace_back((const char *)payload, n);
		cv.notify_all();
	}
};
