/* udp_batch: a frame's UDP datagrams gathered and sent in paced batches
 * (one UDP GSO send a run of equal datagrams when the socket takes it, else
 * sendmmsg, else one call a datagram), so that a frame does not leave as one
 * burst. The datagrams on the wire are the ones added, byte for byte. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

enum udp_batch_way {
	UDP_BATCH_GSO = 0,
	UDP_BATCH_MMSG = 1,
	UDP_BATCH_SINGLE = 2,
};

struct udp_batch {
	uint8_t *bytes; /* the datagrams back to back */
	size_t used;
	size_t room;
	uint32_t *ends; /* end offset of each datagram in bytes */
	size_t count;
	size_t ends_room;
	int way;		   /* the best way this socket still takes */
	double rate;		   /* the stream's bytes a second, smoothed */
	int64_t last_flush_ns; /* monotonic time of the last frame sent */
};

/* Copies one datagram into the batch; -1 when memory runs out. */
int udp_batch_add(struct udp_batch *batch, const uint8_t *bytes, size_t length);
/* Sends every datagram added, in paced batches, to `to` on descriptor fd,
 * and empties the batch; returns the datagrams sent. */
int udp_batch_flush(struct udp_batch *batch, int fd, const struct sockaddr_storage *to);
void udp_batch_free(struct udp_batch *batch);

/* Process-wide: the best way any batch may use (GSO by default) and whether
 * batches are paced (on by default). Tests and benchmarks compare the ways. */
void udp_batch_configure(int best_way, bool paced);
