/* The ICE media object: one libnice agent with one stream of one component
 * per call. It gathers, publishes its local SDP, takes the caller's
 * candidates, waits for the player's proof on the selected path and then
 * hands the path over: the socket to a tunnel slot (unreliable call) or the
 * reliable stream to the player's ICE-stream server. */
#pragma once

#include "ssc/ssc_media.h"

#include <gio/gio.h>
#include <pthread.h>
#include <stdint.h>

struct _NiceAgent;

#define SSC_NICE_MAX_COMPONENTS 8

typedef struct _SscMediaNice SscMediaNice;
typedef struct _SscMediaNiceClass SscMediaNiceClass;

struct _SscMediaNice {
	SscMedia parent;
	gboolean dispose_has_run;
	struct _NiceAgent *agent;
	guint32 stream_id;
	guint32 n_components;
	gboolean gathering_done;  /* under proof_lock */
	gboolean remote_name_set;
	/* The agent refused to gather for this activation (under proof_lock). */
	gboolean gather_failed;
	/* One side applies the remote candidates at a time (under proof_lock). */
	gboolean remote_claimed;
	/* The remote half (the offer's relay lines, stream name and
	 * candidates) is applied on the SIP thread or, on a reliable call, on
	 * the ICE-stream server's thread, while the SIP thread may end the call.
	 * `applying` counts the applies in progress (under proof_lock); the end
	 * of the call (`ended` set) waits on `applied` until none is left before
	 * it frees the remote SDP, removes the stream and drops the agent, and no
	 * apply starts once it has begun. An end asked for on a thread that is
	 * itself applying (through what libnice calls back) is noted in
	 * `end_after_apply` and carried out when that apply is over. */
	guint applying;
	pthread_cond_t applied;
	gboolean end_after_apply;
	guint32 component_state[SSC_NICE_MAX_COMPONENTS];
	/* The proofs are written by the agent's handlers (for a reliable call on
	 * the ICE-stream server's thread) and cleared, and the call ended, by the
	 * SIP thread: these fields are touched under proof_lock only, and the
	 * stream is handed over under it: a call that has ended (ended set)
	 * hands nothing over. States reached on the agent's side never replace
	 * sm_disabled (ssc_media_report_state). Nothing under the lock waits
	 * for another thread or emits a signal, except the end of a call, which
	 * waits on `applied` (releasing the lock) for the applies in progress;
	 * an apply holds no lock while it calls libnice and waits for nobody.
	 * The media's text lock (SscMedia) may be taken under this one, never
	 * the other way round. */
	pthread_mutex_t proof_lock;
	gboolean ended;
	/* The ICE-stream server took this call's stream. */
	gboolean handed_over;
	gboolean test_received[SSC_NICE_MAX_COMPONENTS];
	guint32 test_sent[SSC_NICE_MAX_COMPONENTS];
	guint32 rtp_packets_received;
	guint32 test_packets_received;
	guint32 connectivity_errors;
	guint32 looped_back_packets;
	char *stun_server;
	gulong state_handler_id;
	guint8 test_frame_buffer[128];
	GCancellable *read_cancellable;
	GCancellable *write_cancellable;
};

struct _SscMediaNiceClass {
	SscMediaClass parent_class;
};

GType ssc_media_nice_get_type(void);
#define SSC_MEDIA_NICE_TYPE (ssc_media_nice_get_type())
#define SSC_MEDIA_NICE(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), SSC_MEDIA_NICE_TYPE, SscMediaNice))
#define SSC_IS_MEDIA_NICE(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), SSC_MEDIA_NICE_TYPE))

/* The proofs: a 12-byte datagram and a 128-byte frame, both 0x80 0x7F and
 * zeros. */
#define ICE_TEST_PACKET_SIZE 12
#define ICE_TEST_FRAME_SIZE 128
/* 1 when a datagram counts as the player's test packet. */
int ssc_nice_is_test_packet(const uint8_t *data, size_t length);
/* The tunnel slot for the local candidate of a selected pair: its transport
 * (libnice's NiceCandidateTransport), the stream's name and the media id. */
int ssc_nice_udp_slot(const char *stream_name, guint32 mediaid);

/* What an accepted call's media still waits for before the call can be
 * answered ("gathering", "a relay allocation", "the remote SDP", ...), or
 * NULL when its local SDP is ready or the media has ended. SIP thread. */
const char *ssc_media_nice_awaits(SscMediaNice *self);

/* Set by the SIP runner when a run ends; the next agent renews the shared
 * UPnP client. */
extern int sip_client_restarted;
