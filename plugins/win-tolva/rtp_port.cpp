/* rtp_port: the UDP ports of UDP media streams and the hole-punching thread. */
#include "rtp_port.h"

#include "address_helpers.h"
#include "socket_helpers.h"
#include "ssc/tunnel_socket.h"

#include <gio/gio.h>
#include <obs-module.h>
#include <util/platform.h>
#include <util/threading.h>

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>

namespace {

bool punching(struct rtsp_client *c)
{
	// The acquire load pairs with the release stores that start and stop the thread in
	// rtsp_client.cpp and here.
	return __atomic_load_n(&c->punch_running, __ATOMIC_ACQUIRE) != 0;
}

/* One look at an unready stream; false on a socket error. */
bool punch_stream(struct rtsp_client *c, int stream)
{
	struct rtsp_media_stream *m = &c->media[stream];
	int fd = g_socket_get_fd(m->udp_socket);
	uint8_t buffer[8192];
	struct sockaddr_storage from;
	socklen_t len = sizeof(from);
	memset(&from, 0, sizeof(from));
	// MSG_DONTWAIT keeps this read non-blocking even though the socket was made blocking; when
	// nothing has arrived, poll waits up to 100 ms so the loop does not spin.
	ssize_t n = recvfrom(fd, buffer, sizeof(buffer), MSG_DONTWAIT, (struct sockaddr *)&from,
			     &len);
	if (n < 0) {
		if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
			blog(LOG_WARNING, "recv to fail : %s", strerror(errno));
			return false;
		}
		struct pollfd p = {fd, POLLIN, 0};
		poll(&p, 1, 100);
		return true;
	}
	// Only a packet from the client's recorded video or audio address counts; one from any other
	// sender is logged and leaves the stream unready.
	if (!sockaddr_equal((const struct sockaddr *)&from, (const struct sockaddr *)&c->video_addr) &&
	    !sockaddr_equal((const struct sockaddr *)&from, (const struct sockaddr *)&c->audio_addr)) {
		blog(LOG_INFO, "RTP: client address mismatched?\n");
		return true;
	}
	uint16_t port = sockaddr_get_port((const struct sockaddr *)&from);
	// The source port of the first accepted packet is the port the client's NAT shows, and it
	// replaces the one from SETUP; the release store of ready then publishes this port to readers
	// that load ready with acquire.
	if (port != 0 && port != m->client_port) {
		blog(LOG_INFO, "RTP: client port reconfigured: %u -> %u\n", m->client_port, port);
		m->client_port = port;
	} else {
		blog(LOG_INFO, "RTP: client is not under an NAT, port %d confirmed\n", m->client_port);
	}
	__atomic_store_n(&m->ready, 1, __ATOMIC_RELEASE);
	return true;
}

} // namespace

GSocket *rtp_socket_for_stream(struct rtsp_client *c, int stream)
{
	// Over SIP the video stream uses tunnel slot 2 and the audio stream slot 3; when that slot is
	// empty, or without SIP, a new socket is bound to port 0 so that the system chooses a free
	// one.
	GSocket *socket = c->over_sip ? tunnel_socket_get(stream == 0 ? 2 : 3) : nullptr;
	uint16_t port = 0;
	if (!socket)
		socket = udp_socket_new(AF_INET, 0, &port);
	if (!socket)
		return nullptr;
	g_socket_set_blocking(socket, TRUE);
	c->media[stream].server_port = socket_get_local_port(socket);
	return socket;
}

int rtp_open_port(struct rtsp_client *c, int stream)
{
	// udp_streams grows to cover the highest stream opened: opening stream 1 makes it 2, so
	// rtsp_client_try_register then waits for both streams.
	if (c->udp_streams < (uint32_t)stream + 1)
		c->udp_streams = (uint32_t)stream + 1;
	struct rtsp_media_stream *m = &c->media[stream];
	// A stream that already has a socket keeps it, and the call still succeeds.
	if (m->udp_socket)
		return 0;
	m->udp_socket = rtp_socket_for_stream(c, stream);
	if (!m->udp_socket)
		return -1;
	blog(LOG_INFO, "RTP: port opened for stream %d, min=%d (fd=%d), max=%d (fd=%d)\n", stream,
	     m->server_port, g_socket_get_fd(m->udp_socket), 0, 0);
	return 0;
}

void rtp_close_ports(struct rtsp_client *c, int stream)
{
	struct rtsp_media_stream *m = &c->media[stream];
	if (!m->udp_socket)
		return;
	udp_socket_release(m->udp_socket);
	m->udp_socket = nullptr;
}

void *punching_hole_thread(void *arg)
{
	struct rtsp_client *c = (struct rtsp_client *)arg;
	os_set_thread_name("rtsp-stream: punching_hole_thread");
	while (punching(c)) {
		bool polled = false;
		// At most two streams are looked at, and punching is checked again between them so that a
		// stop is noticed after one poll.
		for (uint32_t i = 0; i < c->udp_streams && i < 2 && punching(c); i++) {
			if (__atomic_load_n(&c->media[i].ready, __ATOMIC_ACQUIRE) ||
			    !c->media[i].udp_socket)
				continue;
			polled = true;
			if (!punch_stream(c, (int)i)) {
				// A socket error on either stream stops the whole thread, leaving every unready
				// stream unready.
				__atomic_store_n(&c->punch_running, 0, __ATOMIC_RELEASE);
				break;
			}
		}
		// Once every stream is ready the client is registered here and the thread ends; the store
		// at the end tells punch_thread_start that the thread has to be joined.
		if (rtsp_client_try_register(c))
			break;
		// Without this sleep, a stream that has no socket would make the loop spin.
		if (!polled)
			os_sleep_ms(100); /* a stream without a port never gets ready */
	}
	__atomic_store_n(&c->punch_running, 0, __ATOMIC_RELEASE);
	return nullptr;
}
