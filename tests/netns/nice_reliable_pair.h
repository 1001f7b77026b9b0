/* Two reliable libnice agents (UPnP off) on 127.0.0.1 that find each other
 * by ICE and then carry a pseudo-TCP stream, plain or inside KCP; run on one
 * GLib main context by the caller's thread. Used by the lossy-link test and
 * the benchmark, each inside a network namespace of its own.
 *
 * The link between them is a relay: each agent is told the other's address
 * as one of the relay's two sockets, which forwards every datagram after a
 * fixed delay unless it loses it (the kernels we run on have no netem). It
 * may also carry each way at a given rate, through a queue that holds at
 * most a given time's worth of datagrams and drops what arrives beyond. */
#ifndef TOLVA_NICE_RELIABLE_PAIR_H
#define TOLVA_NICE_RELIABLE_PAIR_H

#include <agent.h>
#include <gio/gio.h>

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>

struct NiceReliableEnd {
	/* The agent's main context; the pair's when not set before connecting
	 * (another thread then runs it). */
	GMainContext *context = nullptr;
	NiceAgent *agent = nullptr;
	guint stream = 0;
	std::atomic<bool> gathered{false};
	std::atomic<bool> ready{false};
	/* Read and written through the agent's I/O stream (io, from before
	 * gathering, as the host takes it) instead of on_data. */
	bool io_stream = false;
	/* "kcp-pacing" on this end's agent (a sender's pacing inside KCP). */
	bool kcp_pacing = false;
	GIOStream *io = nullptr;
	char first_byte = 0;
	std::atomic<bool> first_byte_read{false};
	std::function<void(const char *, size_t)> on_data;
};

struct NiceLossyRelay;

struct NiceReliablePair {
	GMainContext *context = nullptr;
	NiceReliableEnd end[2];
	NiceLossyRelay *relay = nullptr;
};

/* A private network namespace with its loopback up. Needs root. 0 or -1. */
int nice_pair_namespace(void);

/* Both agents with "support-kcp" as given, talking through a relay that
 * delays each datagram by delay_ms and loses loss_percent of them (from a
 * fixed seed), connected and READY within timeout_ms; 0 or -1 (the pair is
 * then to be freed all the same). */
int nice_pair_connect(NiceReliablePair *pair, bool kcp, int delay_ms, double loss_percent, int timeout_ms);

/* The link of nice_pair_connect_shaped: delay each way, random loss, and a
 * rate each way (0: none) with a queue of at most queue_ms at that rate. */
struct NicePathShape {
	int delay_ms = 0;
	double loss_percent = 0;
	double rate_mbit = 0;
	int queue_ms = 0;
};
int nice_pair_connect_shaped(NiceReliablePair *pair, bool kcp, const NicePathShape &shape, int timeout_ms);
void nice_pair_free(NiceReliablePair *pair);

/* What the ends sent towards end `to` so far: bytes offered to the link,
 * and datagrams lost because the rate's queue was full. */
void nice_pair_link_counts(NiceReliablePair *pair, int to, uint64_t *bytes, uint64_t *overflows);

/* Sends as much of data[*offset..size) as the stream takes now; advances
 * *offset. */
void nice_pair_push(NiceReliablePair *pair, int from, const char *data, size_t size, size_t *offset);

/* Runs the context until done() or timeout_ms; whether done() held. */
bool nice_pair_run_until(NiceReliablePair *pair, const std::function<bool()> &done, int timeout_ms);

#endif
