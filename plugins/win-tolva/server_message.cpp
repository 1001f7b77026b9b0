/* server_message: "@" frames queued per RTSP client, the client-count status. */
#include "server_message.h"

#include <pthread.h>
#include <string.h>

namespace {

pthread_mutex_t queue_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// The 4-byte client-count payload waiting to be sent; pending stays set until
// rtsp_send_client_count_status takes it.
struct count_status {
	uint8_t bytes[4];
	bool pending;
};
count_status status = {{0, 0, 0, 0}, false};

// A negative player matches every client; otherwise only clients whose player differs.
bool other_player(struct rtsp_client *c, void *arg)
{
	int player = *(int *)arg;
	return player < 0 || c->player != (uint32_t)player;
}

bool same_player(struct rtsp_client *c, void *arg)
{
	return c->player == (uint32_t)*(int *)arg;
}

int send_message(int channel, const uint8_t *bytes, size_t n, int player,
		 bool (*match)(struct rtsp_client *, void *))
{
	if (n >= SERVER_MESSAGE_MAX)
		return -1;
	// Frame layout: '@', channel times two, payload length big-endian in two bytes, then the
	// payload; n < 8192 keeps it within 16 bits. Example: channel 0 with 4 bytes gives 40 00 00
	// 04.
	uint8_t frame[SERVER_MESSAGE_MAX + 4];
	frame[0] = '@';
	frame[1] = (uint8_t)(channel * 2);
	frame[2] = (uint8_t)(n >> 8);
	frame[3] = (uint8_t)n;
	if (n)
		memcpy(frame + 4, bytes, n);
	struct rtsp_client *clients[RTSP_MAX_CLIENTS];
	// Each matching client gets its own copy of the frame, and the snapshot is released once all
	// are queued.
	int count = rtsp_client_snapshot(clients, match, &player);
	for (int i = 0; i < count; i++)
		rtsp_client_queue_message(clients[i], frame, n + 4);
	rtsp_client_snapshot_release(clients, count);
	return 0;
}

} // namespace

int rtsp_send_message_to_others(int channel, const uint8_t *bytes, size_t length, int player)
{
	return send_message(channel, bytes, length, player, other_player);
}

int rtsp_send_message_to_player(int channel, const uint8_t *bytes, size_t length, int player)
{
	return send_message(channel, bytes, length, player, same_player);
}

void rtsp_client_queue_message(struct rtsp_client *c, const uint8_t *frame, size_t n)
{
	pthread_mutex_lock(&queue_mutex);
	if (!c->error && c->state == RTSP_STATE_PLAYING) {
		// A read position past the write position is treated as an empty queue and both are reset.
		if (c->queue_read > c->queue_write)
			c->queue_read = c->queue_write = 0;
		// A frame that would bring the queue to 65535 bytes or more is dropped, not wrapped.
		if ((size_t)c->queue_write + n < 65535) {
			memcpy(c->queue + c->queue_write, frame, n);
			c->queue_write += (uint32_t)n;
		}
	}
	pthread_mutex_unlock(&queue_mutex);
}

size_t rtsp_client_take_message(struct rtsp_client *c, uint8_t *out)
{
	size_t n = 0;
	pthread_mutex_lock(&queue_mutex);
	uint32_t r = c->queue_read, w = c->queue_write;
	// The length in header bytes 2 and 3 must fit within what was written; otherwise nothing is
	// taken and 0 is returned.
	if (w <= RTSP_CLIENT_QUEUE && r <= w && w - r >= 4) {
		const uint8_t *frame = c->queue + r;
		size_t len = (((size_t)frame[2] << 8) | frame[3]) + 4;
		if (len <= w - r && len <= SERVER_MESSAGE_MAX + 4) {
			memcpy(out, frame, len);
			c->queue_read += (uint32_t)len;
			n = len;
		}
	}
	if (c->queue_read == c->queue_write)
		c->queue_read = c->queue_write = 0;
	pthread_mutex_unlock(&queue_mutex);
	return n;
}

void server_message_set_client_count(uint32_t count, uint32_t player, int delta)
{
	pthread_mutex_lock(&queue_mutex);
	status.bytes[0] = 0;
	status.bytes[1] = (uint8_t)count;
	status.bytes[2] = 0;
	// Byte 3 is 2 when player is nonzero, plus 1 when delta <= 0: player 3 with delta -1 gives 3.
	// The count keeps only its low 8 bits.
	status.bytes[3] = (uint8_t)((player != 0 ? 2 : 0) + (delta <= 0 ? 1 : 0));
	status.pending = true;
	pthread_mutex_unlock(&queue_mutex);
}

void rtsp_send_client_count_status(void)
{
	uint8_t bytes[4];
	pthread_mutex_lock(&queue_mutex);
	// Taking and clearing the flag under the lock means each set is sent at most once.
	bool pending = status.pending;
	memcpy(bytes, status.bytes, sizeof(bytes));
	status.pending = false;
	pthread_mutex_unlock(&queue_mutex);
	if (pending)
		rtsp_send_message_to_others(0, bytes, sizeof(bytes), -1);
}
