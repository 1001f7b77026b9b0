/* KCP engine: reliable, ordered, message-based ARQ over an unreliable
 * datagram path. The engine knows nothing of sockets: its user feeds it
 * received datagrams (kcp_input), takes complete messages out (kcp_recv),
 * queues messages (kcp_send) and clocks it (kcp_update); datagrams leave
 * through the output callback, only from kcp_flush.
 *
 * Plain C interface: the engine is linked into the module and into the
 * patched libnice (its pseudo-TCP socket carries its segments in KCP).
 * A control block is not locked; call it from one thread at a time. */
#ifndef TOLVA_KCP_H
#define TOLVA_KCP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Segment commands on the wire. */
#define KCP_CMD_PUSH 81 /* data */
#define KCP_CMD_ACK 82
#define KCP_CMD_WASK 83 /* window probe (ask) */
#define KCP_CMD_WINS 84 /* window size (tell) */

/* probe flags */
#define KCP_ASK_SEND 1
#define KCP_ASK_TELL 2

/* Every segment on the wire starts with this many header bytes. */
#define KCP_OVERHEAD 24

/* logmask bits */
#define KCP_LOG_OUTPUT 1
#define KCP_LOG_INPUT 2
#define KCP_LOG_RECV 8
#define KCP_LOG_IN_DATA 16
#define KCP_LOG_IN_ACK 32
#define KCP_LOG_IN_PROBE 64
#define KCP_LOG_IN_WINS 128

typedef struct KcpSegment KcpSegment;

/* A queue of segments (first to last). */
typedef struct KcpQueue {
	KcpSegment *first;
	KcpSegment *last;
} KcpQueue;

typedef struct KcpControlBlock KcpControlBlock;
typedef struct KcpPacer KcpPacer;

/* Hands one datagram to the path; the engine ignores the result. */
typedef int (*kcp_output_cb)(const char *buf, int len, KcpControlBlock *kcp, void *user);
typedef void (*kcp_writelog_cb)(const char *log, KcpControlBlock *kcp, void *user);

/* Times are milliseconds of the user's clock, compared by wrap-around
 * differences; so are sequence numbers. */
struct KcpControlBlock {
	uint32_t conv, mtu, mss, state;
	uint32_t snd_una, snd_nxt, rcv_nxt;
	uint32_t ts_recent, ts_lastack, ssthresh;
	int32_t rx_rttval, rx_srtt;
	uint32_t rx_rto, rx_minrto;
	uint32_t snd_wnd, rcv_wnd, rmt_wnd, cwnd, probe;
	uint32_t current, interval, ts_flush, xmit;
	uint32_t nrcv_buf, nsnd_buf, nrcv_que, nsnd_que;
	uint32_t nodelay, updated;
	uint32_t ts_probe, probe_wait;
	uint32_t dead_link, incr;
	KcpQueue snd_queue, rcv_queue, snd_buf, rcv_buf;
	uint32_t *acklist; /* (sn, ts) pairs */
	uint32_t ackcount, ackblock;
	void *user;
	char *buffer; /* (mtu + KCP_OVERHEAD) * 3 bytes */
	int fastresend;
	int fastlimit;
	int nocwnd, stream;
	int logmask;
	kcp_output_cb output;
	kcp_writelog_cb writelog;
	KcpPacer *pacer; /* a sender's pacing (kcp_set_pacing), or NULL */
};

/* New control block of conversation conv, or NULL when memory runs out. */
KcpControlBlock *kcp_create(uint32_t conv, void *user);
void kcp_release(KcpControlBlock *kcp);
void kcp_set_output(KcpControlBlock *kcp, kcp_output_cb output);

/* Queues one message: 0; -1 for a negative length (or no data); -2 when it
 * needs 128 segments or more, or memory runs out. */
int kcp_send(KcpControlBlock *kcp, const char *buffer, int len);
/* Copies out and removes the next complete message: its length; -2 when no
 * complete message waits; -3 when it is longer than len. A negative len
 * peeks (copies without removing) into a buffer of -len bytes. */
int kcp_recv(KcpControlBlock *kcp, char *buffer, int len);
/* Length of the next complete message, or -1. */
int kcp_peek_size(const KcpControlBlock *kcp);
/* Processes every segment of one datagram: 0; -1 when it is shorter than
 * KCP_OVERHEAD or a segment's conv differs; -2 when a segment claims more
 * payload than remains; -3 for an unknown cmd; -4 when a segment's una is
 * beyond snd_nxt. Segments before the faulty one keep their effect. */
int kcp_input(KcpControlBlock *kcp, const char *data, long size);
void kcp_update(KcpControlBlock *kcp, uint32_t current);
/* When kcp_update must run next; never earlier than current + 10. */
uint32_t kcp_check(const KcpControlBlock *kcp, uint32_t current);
void kcp_flush(KcpControlBlock *kcp);

/* 0; -1 for an mtu below 50; -2 when memory runs out (the old mtu stays). */
int kcp_set_mtu(KcpControlBlock *kcp, int mtu);
int kcp_set_interval(KcpControlBlock *kcp, int interval);
/* A negative value leaves its field. */
int kcp_set_nodelay(KcpControlBlock *kcp, int nodelay, int interval, int resend, int nc);
int kcp_set_window(KcpControlBlock *kcp, int sndwnd, int rcvwnd);
int kcp_wait_send(const KcpControlBlock *kcp);

/* Sender pacing, off unless asked for. When on, new segments leave at the
 * delivery rate the peer's acknowledgements show (probing a quarter above
 * it now and then), and what is in flight stays within about twice what
 * the path holds; retransmissions leave as before. What goes on the wire,
 * and how the peer must answer, is unchanged. 0; -2 when memory runs out. */
int kcp_set_pacing(KcpControlBlock *kcp, int on);
/* How many more one-segment messages the block should take now: the send
 * window (with pacing, the paced window) less what it holds; never
 * negative. A user that keeps within it leaves the backlog with itself. */
int kcp_send_room(const KcpControlBlock *kcp);
/* The conversation of a datagram of at least 4 bytes. */
uint32_t kcp_get_conv(const void *datagram);

/* Memory of every engine: the C allocator unless both hooks are set; NULL
 * restores it. Set before any control block exists. */
void kcp_set_allocator(void *(*new_malloc)(size_t), void (*new_free)(void *));

#ifdef __cplusplus
}
#endif

#endif
