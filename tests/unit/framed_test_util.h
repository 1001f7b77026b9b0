// Helpers of the framed-transport tests: the module's log lines, and a
// blocking client end of a stream socket that speaks rfc4571_frame.
#pragma once

#include "log_capture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>


// The client end of a connection.
struct frame_client {
	int fd = -1;

	// With `receive_buffer` above 0 its socket holds that little: a client
	// that does not read shuts its window at once.
	bool connect_tcp(uint16_t port, int receive_buffer = 0)
	{
		fd = socket(AF_INET, SOCK_STREAM, 0);
		if (receive_buffer > 0 &&
		    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0)
			return false;
		sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_port = htons(port);
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		return ::connect(fd, (sockaddr *)&a, sizeof(a)) == 0;
	}
	~frame_client()
	{
		if (fd >= 0)
			close(fd);
	}
	bool send_bytes(const std::vector<uint8_t> &b)
	{
		size_t off = 0;
		while (off < b.size()) {
			ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
			if (n <= 0)
				return false;
			off += (size_t)n;
		}
		return true;
	}
	// A frame whose length field says `n` (type and payload as given).
	bool send_frame(uint16_t n, uint8_t type, const std::vector<uint8_t> &payload)
	{
		std::vector<uint8_t> b = {(uint8_t)(n >> 8), (uint8_t)n, type};
		b.insert(b.end(), payload.begin(), payload.end());
		return send_bytes(b);
	}
	// Reads exactly `n` bytes; false at the end of the stream or after 20 s.
	bool read_exact(uint8_t *out, size_t n)
	{
		size_t off = 0;
		while (off < n) {
			pollfd p = {fd, POLLIN, 0};
			if (poll(&p, 1, 20000) <= 0)
				return false;
			ssize_t r = ::recv(fd, out + off, n - off, 0);
			if (r <= 0)
				return false;
			off += (size_t)r;
		}
		return true;
	}
	// The next frame: type and payload; false when none came.
	bool read_frame(uint8_t *type, std::vector<uint8_t> *payload)
	{
		uint8_t h[3];
		if (!read_exact(h, 3))
			return false;
		size_t n = ((size_t)h[0] << 8 | h[1]);
		*type = h[2];
		payload->resize(n - 1);
		return n >= 1 && read_exact(payload->data(), n - 1);
	}
	// true when the peer closed the connection within 20 s.
	bool closed_by_peer()
	{
		uint8_t b[256];
		for (;;) {
			pollfd p = {fd, POLLIN, 0};
			if (poll(&p, 1, 20000) <= 0)
				return false;
			ssize_t r = ::recv(fd, b, sizeof(b), 0);
			if (r == 0 || (r < 0 && errno == ECONNRESET))
				return true;
			if (r < 0)
				return false;
		}
	}
};

// The next frame is the "ok" answer of a /cancel.
inline bool reads_ok_answer(frame_client &c, std::string *got)
{
	uint8_t type = 0;
	std::vector<uint8_t> reply;
	if (!c.read_frame(&type, &reply)) {
		*got = "(no frame)";
		return false;
	}
	*got = "type " + std::to_string(type) + ": " + std::string(reply.begin(), reply.end());
	return type == 3 &&
	       *got == "type 3: <Root status_code='200' status_message='ok'></Root>";
}
