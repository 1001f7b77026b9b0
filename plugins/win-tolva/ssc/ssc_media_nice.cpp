/* ssc_media_nice: the ICE media object. */
#include "ssc/ssc_media_nice.h"

#include "address_helpers.h"
#include "http_session.h"
#include "nice_server.h"
#include "plugin_settings.h"
#include "ssc/sdp_redact.h"
#include "ssc/tunnel_socket.h"

#include <agent.h>

#include <stdlib.h>
#include <string.h>

enum { PROP_STUN_SERVER = 1 };

/* A caller may name a few TURN servers; more lines are ignored. */
#define SSC_NICE_MAX_RELAYS 4

static const guint8 ice_test_packet[ICE_TEST_PACKET_SIZE] = {0x80, 0x7F};
static const guint8 ice_test_frame[ICE_TEST_FRAME_SIZE] = {0x80, 0x7F};

static GObjectClass *ssc_media_nice_parent_class;

static int priv_activate_nice(SscMedia *media);
static int priv_refresh_nice(SscMedia *media);
static int priv_deactivate_nice(SscMedia *media);
static void priv_end_media(SscMediaNice *self);
static void priv_cancel_test_frame_io(SscMediaNice *self);
static void ssc_media_nice_class_init(SscMediaNiceClass *klass, gpointer data);
static void ssc_media_nice_init(GTypeInstance *instance, gpointer klass);

GType ssc_media_nice_get_type(void)
{
	static gsize type = 0;
	if (g_once_init_enter(&type)) {
		static const GTypeInfo info = {
			sizeof(SscMediaNiceClass), NULL, NULL, (GClassInitFunc)ssc_media_nice_class_init,
			NULL, NULL, sizeof(SscMediaNice), 0, ssc_media_nice_init, NULL,
		};
		GType registered = g_type_register_static(SSC_MEDIA_TYPE, "SscMediaNiceType", &info,
							  (GTypeFlags)0);
		g_once_init_leave(&type, registered);
	}
	return type;
}

int ssc_nice_is_test_packet(const uint8_t *data, size_t length)
{
	return data && length == ICE_TEST_PACKET_SIZE && data[1] == 0x7F;
}

int ssc_nice_udp_slot(const char *stream_name, guint32 mediaid)
{
	if (stream_name && strcmp(stream_name, "video") == 0)
		return 2;
	if (stream_name && strcmp(stream_name, "audio") == 0)
		return 3;
	return mediaid == 1 ? 6 : 1;
}

static SscMedia *base(SscMediaNice *self)
{
	return SSC_MEDIA(self);
}

static gboolean component_ok(guint component)
{
	return component >= 1 && component < SSC_NICE_MAX_COMPONENTS;
}

/* The proofs' fields under the media's lock. */
class proof_guard {
public:
	explicit proof_guard(SscMediaNice *self) : lock(&self->proof_lock)
	{
		pthread_mutex_lock(lock);
	}
	~proof_guard() { pthread_mutex_unlock(lock); }
	proof_guard(const proof_guard &) = delete;
	proof_guard &operator=(const proof_guard &) = delete;

private:
	pthread_mutex_t *lock;
};

static void priv_set_received(SscMediaNice *self, guint component)
{
	proof_guard guard(self);
	self->test_received[component] = TRUE;
}

static gboolean priv_received(SscMediaNice *self, guint component)
{
	proof_guard guard(self);
	return self->test_received[component];
}

static void priv_set_sent(SscMediaNice *self, guint component, guint32 value)
{
	proof_guard guard(self);
	self->test_sent[component] = value;
}

/* Agent signals. */

static void priv_cb_new_selected_pair(NiceAgent *agent, guint stream, guint component,
				      gchar *local, gchar *remote, gpointer data)
{
	(void)agent;
	(void)data;
	g_debug("SIGNAL: %d[%d] selected pair %s %s\n", stream, component, local, remote);
}

static void priv_cb_new_candidate_full(NiceAgent *agent, NiceCandidate *candidate, gpointer data)
{
	(void)agent;
	(void)candidate;
	(void)data;
}

/* Applying the remote half. An apply runs between priv_apply_begin and
 * priv_apply_end; the applies in progress on this thread are a chain of
 * frames on its stack, so that an end asked for from inside one (libnice
 * calls our handlers in the thread that calls it) is put off to the end of
 * that apply instead of waiting for itself. */
struct apply_frame {
	SscMediaNice *media;
	apply_frame *outer;
};
static thread_local apply_frame *applying_here;

static gboolean priv_applying_here(SscMediaNice *self)
{
	for (apply_frame *f = applying_here; f; f = f->outer)
		if (f->media == self)
			return TRUE;
	return FALSE;
}

/* Under proof_lock: FALSE once the call has ended. */
static gboolean priv_apply_begin_locked(SscMediaNice *self, apply_frame *frame)
{
	if (self->ended)
		return FALSE;
	self->applying++;
	frame->media = self;
	frame->outer = applying_here;
	applying_here = frame;
	return TRUE;
}

static gboolean priv_apply_begin(SscMediaNice *self, apply_frame *frame)
{
	proof_guard guard(self);
	return priv_apply_begin_locked(self, frame);
}

/* Wakes an end that waits for the applies; carries out one asked for from
 * inside this thread's apply once the outermost is over. */
static void priv_apply_end(SscMediaNice *self, apply_frame *frame)
{
	applying_here = frame->outer;
	gboolean end_now = FALSE;
	{
		proof_guard guard(self);
		if (--self->applying == 0)
			pthread_cond_broadcast(&self->applied);
		if (self->end_after_apply && !priv_applying_here(self)) {
			self->end_after_apply = FALSE;
			end_now = TRUE;
		}
	}
	if (end_now)
		priv_end_media(self);
}

/* The remote candidates need both the remote SDP (set on the SIP thread)
 * and the end of gathering (told on the agent's thread, for a reliable
 * call the ICE-stream server's). Each side notes its half and reads the
 * other's under the lock, so that one of them always sees both, and only
 * one applies them; a run that found no stream name lets a later one try.
 * The one that claims them has begun its apply. */
static gboolean priv_remote_claim(SscMediaNice *self, gboolean gathered, guint stream,
				  apply_frame *frame)
{
	proof_guard guard(self);
	if (gathered)
		self->gathering_done = TRUE;
	if ((gathered && stream != self->stream_id) || !self->gathering_done ||
	    self->remote_claimed || !ssc_media_has_remote_sdp(base(self)) ||
	    !priv_apply_begin_locked(self, frame))
		return FALSE;
	self->remote_claimed = TRUE;
	return TRUE;
}

enum remote_result { remote_skipped, remote_applied, remote_no_candidate };

static remote_result priv_set_remote_sdp_candidates(SscMediaNice *self);

/* The claimed apply. Its outcome shows once it is over: the state that
 * answers the call, or the end of an offer without a candidate. */
static void priv_apply_remote(SscMediaNice *self, apply_frame *frame)
{
	remote_result result = priv_set_remote_sdp_candidates(self);
	{
		proof_guard guard(self);
		if (!self->remote_name_set)
			self->remote_claimed = FALSE;
	}
	priv_apply_end(self, frame);
	if (result == remote_no_candidate) {
		/* Refused rather than answered: the media ends before it
		 * reports its local SDP as ready. */
		g_debug("no candidate found in sdp.");
		priv_end_media(self);
	} else if (result == remote_applied) {
		ssc_media_raise_state(base(self), sm_local_ready);
	}
}

static void priv_cb_candidate_gathering_done(NiceAgent *agent, guint stream, gpointer data)
{
	(void)agent;
	SscMediaNice *self = SSC_MEDIA_NICE(data);
	g_debug("priv_cb_candidate_gathering_done");
	apply_frame frame;
	if (priv_remote_claim(self, TRUE, stream, &frame))
		priv_apply_remote(self, &frame);
}

/* A link-local peer is reached through the interface of our own address. */
static void priv_fix_link_local_scope(NiceCandidate *local, NiceCandidate *remote)
{
	if (!local || !remote)
		return;
	if (local->addr.s.addr.sa_family != AF_INET6 || remote->addr.s.addr.sa_family != AF_INET6)
		return;
	if (!sockaddr_is_private(&local->addr.s.addr) || !sockaddr_is_private(&remote->addr.s.addr))
		return;
	remote->addr.s.ip6.sin6_scope_id = local->addr.s.ip6.sin6_scope_id;
}

static GSocket *take_socket(SscMediaNice *self, guint stream, guint component,
			    NiceCandidate *candidate, GSocket **taken, int *count)
{
	GSocket *socket =
		nice_agent_take_candidate_socket(self->agent, stream, component, candidate);
	if (socket)
		taken[(*count)++] = socket;
	return socket;
}

/* The busy rule at the hand-over: a slot that holds another player's socket
 * (taken by a call that proved its path first) refuses this call's; the
 * caller's own earlier socket is closed. */
static gboolean priv_slot_is_taken(int slot, const char *aor)
{
	return tunnel_socket_close_if_owner(slot, aor) == 1;
}

/* TRUE when the socket went to its slot; FALSE with *busy set when the slot
 * belongs to another player. */
static gboolean priv_hand_over_socket(SscMediaNice *self, guint stream, guint component,
				      guint32 mediaid, gboolean *busy)
{
	if (self->state_handler_id)
		g_signal_handler_block(self->agent, self->state_handler_id);
	gboolean result = FALSE;
	NiceCandidate *local = NULL, *remote = NULL;
	GSocket *taken[2] = {NULL, NULL};
	int count = 0;
	const char *aor = base(self)->sm_client_aor;
	if (nice_agent_get_selected_pair(self->agent, stream, component, &local, &remote)) {
		struct sockaddr_storage peer;
		memset(&peer, 0, sizeof(peer));
		nice_address_copy_to_sockaddr(&remote->addr, (struct sockaddr *)&peer);
		GSocket *socket;
		switch (local->transport) {
		case NICE_CANDIDATE_TRANSPORT_UDP: {
			const char *name = nice_agent_get_stream_name(self->agent, stream);
			int slot = ssc_nice_udp_slot(name, mediaid);
			if ((*busy = priv_slot_is_taken(slot, aor)))
				break;
			socket = take_socket(self, stream, component, local, taken, &count);
			result = socket && tunnel_socket_set(slot, socket, (struct sockaddr *)&peer,
							     true, aor);
			break;
		}
		case NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE:
			if ((*busy = priv_slot_is_taken(4, aor)))
				break;
			socket = take_socket(self, stream, component, local, taken, &count);
			result = socket &&
				 tunnel_socket_set(4, socket, (struct sockaddr *)&peer, true, aor);
			break;
		case NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE:
			if ((*busy = priv_slot_is_taken(4, aor)))
				break;
			socket = take_socket(self, stream, component, remote, taken, &count);
			result = socket &&
				 tunnel_socket_set(4, socket, (struct sockaddr *)&peer, true, aor);
			socket = take_socket(self, stream, component, local, taken, &count);
			if (socket)
				tunnel_socket_set(5, socket, (struct sockaddr *)&peer, true, aor);
			break;
		default:
			break;
		}
	}
	for (int i = 0; i < count; i++)
		g_object_unref(taken[i]);
	if (self->state_handler_id && self->agent)
		g_signal_handler_unblock(self->agent, self->state_handler_id);
	return result;
}

static int priv_send_test_packet(SscMediaNice *self, guint stream, guint component)
{
	guint state = ssc_media_state(base(self));
	if (state != sm_gathering && state != sm_local_ready && state != sm_active)
		return 0;
	g_debug("Sending a NICE test packet (%d)...", component);
	NiceCandidate *local = NULL, *remote = NULL;
	if (nice_agent_get_selected_pair(self->agent, stream, component, &local, &remote))
		priv_fix_link_local_scope(local, remote);
	nice_agent_send(self->agent, stream, component, ICE_TEST_PACKET_SIZE,
			(const gchar *)ice_test_packet);
	priv_set_sent(self, component, 2);
	if (state == sm_active)
		return 1;
	gboolean busy = FALSE;
	if (priv_hand_over_socket(self, stream, component, base(self)->sm_mediaid, &busy))
		ssc_media_set_state(base(self), sm_active);
	else if (busy)
		ssc_media_set_state(base(self), sm_error);
	return 1;
}

static void cb_nice_recv(NiceAgent *agent, guint stream, guint component, guint length,
			 gchar *data, gpointer user_data)
{
	(void)agent;
	SscMediaNice *self = SSC_MEDIA_NICE(user_data);
	g_debug("%s: stream_id=%u, component_id=%u, len=%u, self=%p", "cb_nice_recv", stream,
		component, length, (void *)self);
	if (stream != self->stream_id || !component_ok(component))
		return;
	const guint8 *bytes = (const guint8 *)data;
	if (length > 11 && (bytes[0] & 0xC0) == 0x80)
		self->rtp_packets_received++;
	if (ssc_nice_is_test_packet(bytes, length)) {
		g_debug("NICE media test packet received.");
		self->test_packets_received++;
		priv_set_received(self, component);
		guint state = self->component_state[component];
		if (state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY)
			priv_send_test_packet(self, stream, component);
	}
}

/* Reliable calls: the proofs on the stream. */

/* Once both proofs are through: the player's frame read and ours written.
 * Until our write has completed the stream has an operation outstanding,
 * and the server's first reply on it would fail and end the stream. The
 * agent is the one the proofs went through, held by the caller: a media let
 * go meanwhile has dropped its own and hands nothing over. */
static int priv_hand_over_stream(SscMediaNice *self, NiceAgent *agent, guint stream,
				 guint component)
{
	if (!component_ok(component) || !agent)
		return 0;
	int result = 0;
	GIOStream *io = NULL;
	{
		/* Checked and handed over in one step: the SIP thread ends the
		 * call under the same lock, before or after, never between. */
		proof_guard guard(self);
		if (!self->test_received[component] || self->test_sent[component] != 2 ||
		    self->ended)
			return 0;
		NiceCandidate *local = NULL, *remote = NULL;
		if (nice_agent_get_selected_pair(agent, stream, 1, &local, &remote))
			g_debug("local type %d transport %d , remote type %d transport %d",
				local->type, local->transport, remote->type, remote->transport);
		io = nice_agent_get_io_stream(agent, stream, component);
		result = nice_server_accept_stream(io, base(self)->sm_mediaid);
		self->handed_over = result == 1;
	}
	if (io)
		g_object_unref(io);
	/* The player's instance serves another call's stream (one that was
	 * proven first): this call ends, the other plays on. */
	if (io && !result) {
		g_debug("the player's stream is served already: this call is refused");
		ssc_media_report_state(base(self), sm_error);
	}
	return result;
}

/* The agent behind a test frame's stream, with a reference; none once the
 * agent is gone. */
static NiceAgent *priv_stream_agent(GObject *stream)
{
	NiceAgent *agent = NULL;
	g_object_get(stream, "agent", &agent, NULL);
	return agent;
}

static void priv_read_test_frame_done(GObject *source, GAsyncResult *res, gpointer data)
{
	gsize read = 0;
	GError *error = NULL;
	gboolean ok = g_input_stream_read_all_finish(G_INPUT_STREAM(source), res, &read, &error);
	g_clear_error(&error);
	SscMediaNice *self = SSC_MEDIA_NICE(data);
	if (ok && read == ICE_TEST_FRAME_SIZE && self->test_frame_buffer[1] == 0x7F) {
		priv_set_received(self, 1);
		g_debug("Read a NICE test frame finish");
		NiceAgent *agent = priv_stream_agent(source);
		priv_hand_over_stream(self, agent, self->stream_id, 1);
		g_clear_object(&agent);
	} else {
		g_debug("Read a NICE test frame error");
		priv_cancel_test_frame_io(self);
	}
	g_object_unref(self);
}

/* The test frames' cancellables are swapped in and out of their fields
 * whole: the SIP thread and the ICE-stream server's thread may both reach
 * for one, and only one of them drops it. A new one is kept in its field
 * and also answered with a reference of the caller's, which stays good
 * while the operation starts whatever the other thread does. */
static GCancellable *priv_new_cancellable(GCancellable **field)
{
	GCancellable *cancellable = g_cancellable_new();
	GCancellable *old =
		(GCancellable *)g_atomic_pointer_exchange(field, g_object_ref(cancellable));
	if (old)
		g_object_unref(old);
	return cancellable;
}

static void priv_cancel(GCancellable **field)
{
	GCancellable *old = (GCancellable *)g_atomic_pointer_exchange(field, NULL);
	if (old) {
		g_cancellable_cancel(old);
		g_object_unref(old);
	}
}

static void priv_read_test_frame(SscMediaNice *self, GInputStream *input)
{
	GCancellable *cancellable = priv_new_cancellable(&self->read_cancellable);
	g_input_stream_read_all_async(input, self->test_frame_buffer, ICE_TEST_FRAME_SIZE,
				      G_PRIORITY_DEFAULT, cancellable, priv_read_test_frame_done,
				      g_object_ref(self));
	g_object_unref(cancellable);
}

static void priv_write_test_frame_done(GObject *source, GAsyncResult *res, gpointer data)
{
	gsize written = 0;
	GError *error = NULL;
	gboolean ok = g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), res, &written,
						       &error);
	g_clear_error(&error);
	SscMediaNice *self = SSC_MEDIA_NICE(data);
	if (ok && written == ICE_TEST_FRAME_SIZE) {
		g_debug("Write a NICE test frame finish");
		priv_set_sent(self, 1, 2);
		NiceAgent *agent = priv_stream_agent(source);
		priv_hand_over_stream(self, agent, self->stream_id, 1);
		g_clear_object(&agent);
	} else {
		g_debug("Write a NICE test frame error");
		priv_cancel_test_frame_io(self);
	}
	g_object_unref(self);
}

static int priv_write_test_frame(SscMediaNice *self, NiceAgent *agent, guint stream,
				 guint component)
{
	if (!component_ok(component))
		return 0;
	GIOStream *io = NULL;
	{
		/* One frame a component: the first of the handlers to get here
		 * writes it. */
		proof_guard guard(self);
		if (self->test_sent[component] || self->ended)
			return 0;
		io = nice_agent_get_io_stream(agent, stream, component);
		if (!io)
			return 0;
		self->test_sent[component] = 1;
	}
	GCancellable *cancellable = priv_new_cancellable(&self->write_cancellable);
	g_output_stream_write_all_async(g_io_stream_get_output_stream(io), ice_test_frame,
					ICE_TEST_FRAME_SIZE, G_PRIORITY_DEFAULT, cancellable,
					priv_write_test_frame_done, g_object_ref(self));
	g_object_unref(cancellable);
	g_object_unref(io);
	g_debug("Writing a NICE test frame (%d)...", component);
	return 1;
}

static void priv_cancel_test_frame_io(SscMediaNice *self)
{
	priv_cancel(&self->write_cancellable);
	priv_cancel(&self->read_cancellable);
}

static void priv_cb_component_state_changed(NiceAgent *agent, guint stream, guint component,
					    guint state, gpointer data)
{
	SscMediaNice *self = SSC_MEDIA_NICE(data);
	g_debug("priv_cb_component_state_changed: stream_id=%u, component_id=%u, state=%d, self=%p",
		stream, component, state, (void *)self);
	if (!component_ok(component))
		return;
	self->component_state[component] = state;
	if (stream != self->stream_id)
		return;
	SscMedia *media = base(self);
	switch (state) {
	case NICE_COMPONENT_STATE_CONNECTED:
	case NICE_COMPONENT_STATE_READY:
		if (!media->sm_reliable) {
			NiceCandidate *local = NULL, *remote = NULL;
			if (nice_agent_get_selected_pair(agent, stream, component, &local, &remote) &&
			    local->transport != NICE_CANDIDATE_TRANSPORT_UDP) {
				g_debug("TCP pair simulate NICE media test packet received.");
				self->test_packets_received++;
				priv_set_received(self, component);
			}
			if (priv_received(self, component))
				priv_send_test_packet(self, stream, component);
		} else if (state == NICE_COMPONENT_STATE_CONNECTED) {
			priv_write_test_frame(self, agent, stream, component);
		} else if (ssc_media_state(media) != sm_active) {
			ssc_media_report_state(base(self), sm_active);
		}
		break;
	case NICE_COMPONENT_STATE_DISCONNECTED:
		g_debug("Component state to DISCONNECTED.");
		break;
	case NICE_COMPONENT_STATE_FAILED: {
		g_debug("Component state to FAILED.");
		self->connectivity_errors++;
		gboolean all_failed = TRUE;
		for (guint c = 1; c <= self->n_components && c < SSC_NICE_MAX_COMPONENTS; c++)
			if (self->component_state[c] != NICE_COMPONENT_STATE_FAILED)
				all_failed = FALSE;
		if (all_failed) {
			priv_cancel_test_frame_io(self);
			if (ssc_media_state(media) != sm_error)
				ssc_media_report_state(base(self), sm_error);
		}
		break;
	}
	default:
		break;
	}
}

/* The agent's handlers run where its context runs: for a reliable call on
 * the ICE-stream server's thread, while the SIP thread may let the media go
 * at the same time. Each handler holds a reference to its media, dropped
 * when the handler is disconnected and no emission runs it any more: a
 * handler already running when the media is released keeps its media to
 * the end. Releasing the agent disconnects them, which ends the cycle. */
static void priv_drop_handler_media(gpointer data, GClosure *closure)
{
	(void)closure;
	g_object_unref(data);
}

static gulong priv_connect_agent(SscMediaNice *self, const char *signal, GCallback callback)
{
	return g_signal_connect_data(self->agent, signal, callback, g_object_ref(self),
				     priv_drop_handler_media, (GConnectFlags)0);
}

static void priv_setup_agent(SscMediaNice *self)
{
	SscMedia *media = base(self);
	guint flags = 0;
	GMainContext *context = NULL;
	if (media->sm_reliable) {
		/* The ICE-stream server reads its frames in pieces (the length,
		 * then the rest): on an ICE-TCP pair the stream must be a byte
		 * stream, or what a read does not take of a packet is lost. */
		flags |= NICE_AGENT_OPTION_RELIABLE | NICE_AGENT_OPTION_BYTESTREAM_TCP;
		context = nice_server_get_context(media->sm_mediaid);
	}
	if (plugin_settings_get()->ice_lite_mode)
		flags |= NICE_AGENT_OPTION_LITE_MODE;
	self->agent = nice_agent_new_full(context, NICE_COMPATIBILITY_RFC5245,
					  (NiceAgentOption)flags);
	priv_connect_agent(self, "candidate-gathering-done",
			   G_CALLBACK(priv_cb_candidate_gathering_done));
	self->state_handler_id = priv_connect_agent(self, "component-state-changed",
						    G_CALLBACK(priv_cb_component_state_changed));
	priv_connect_agent(self, "new-selected-pair", G_CALLBACK(priv_cb_new_selected_pair));
	priv_connect_agent(self, "new-candidate-full", G_CALLBACK(priv_cb_new_candidate_full));
	if (sip_client_restarted) {
		g_object_set(self->agent, "upnp", FALSE, NULL);
		g_object_set(self->agent, "upnp", TRUE, NULL);
		sip_client_restarted = 0;
	}
}

static void priv_agent_closed(GObject *agent, GAsyncResult *, gpointer)
{
	g_object_unref(agent);
}

/* Drops the agent with every handler that points at this media. Its relay
 * allocations are given back to the TURN server first: left alive, they
 * hold relay ports for their lifetime, and a later call whose socket has
 * the same address gets "allocation mismatch" and no relayed candidate. */
static void priv_release_agent(SscMediaNice *self)
{
	if (!self->agent)
		return;
	g_signal_handlers_disconnect_matched(self->agent, G_SIGNAL_MATCH_DATA, 0, 0, NULL, NULL,
					     self);
	self->state_handler_id = 0;
	NiceAgent *agent = self->agent;
	self->agent = NULL;
	nice_agent_close_async(agent, priv_agent_closed, NULL);
}

/* Gathering that cannot start (no local address, or no port of the range
 * to bind) leaves the call without a local SDP: said in the log, and the
 * media fails, so that the call is answered with a failure at once instead
 * of being left ringing. FALSE then. */
static gboolean priv_gather(SscMediaNice *self)
{
	gboolean failed = !nice_agent_gather_candidates(self->agent, self->stream_id);
	{
		proof_guard guard(self);
		self->gather_failed = failed;
	}
	if (failed)
		g_info("SSC-NICE: gathering could not start (no local address or no free port)");
	return !failed;
}

static int priv_activate_nice(SscMedia *media)
{
	SscMediaNice *self = SSC_MEDIA_NICE(media);
	if (self->stream_id != 0)
		return -1;
	if (!self->agent)
		priv_setup_agent(self);
	/* The host paces what it sends inside KCP at the rate the path
	 * delivers: a full KCP window at once overfills a slower path and is
	 * sent again. Only the host's timing changes; the player's settings and
	 * what goes on the wire are those of KCP. */
	g_object_set(self->agent, "support-kcp", media->sm_kcp, "kcp-pacing", media->sm_kcp,
		     "force-relay", media->sm_relay, NULL);
	self->rtp_packets_received = 0;
	self->test_packets_received = 0;
	self->connectivity_errors = 0;
	self->looped_back_packets = 0;
	memset(self->component_state, 0, sizeof(self->component_state));
	{
		proof_guard guard(self);
		self->ended = FALSE;
		self->handed_over = FALSE;
		memset(self->test_received, 0, sizeof(self->test_received));
		memset(self->test_sent, 0, sizeof(self->test_sent));
	}
	if (self->stun_server) {
		g_debug("SSC-NICE: using STUN server %s.", self->stun_server);
		g_object_set(self->agent, "stun-server", self->stun_server, NULL);
	}
	g_object_set(self->agent, "controlling-mode", FALSE, "upnp-timeout", 500, "ice-tcp", TRUE,
		     "ice-udp", TRUE, NULL);
	self->remote_name_set = FALSE;
	self->n_components = 1;
	guint32 stream_id = nice_agent_add_stream(self->agent, self->n_components);
	{
		proof_guard guard(self);
		self->gathering_done = FALSE;
		self->remote_claimed = FALSE;
		self->end_after_apply = FALSE;
		self->gather_failed = FALSE;
		self->stream_id = stream_id;
	}
	if (self->stream_id) {
		uint16_t from = 0, to = 0;
		ice_port_range_get(&from, &to);
		for (guint c = 1; c <= self->n_components; c++)
			nice_agent_set_port_range(self->agent, self->stream_id, c, from, to);
	}
	for (guint c = 1; self->stream_id && c <= self->n_components; c++) {
		if (media->sm_reliable) {
			GIOStream *io = nice_agent_get_io_stream(self->agent, self->stream_id, c);
			if (io) {
				priv_read_test_frame(self, g_io_stream_get_input_stream(io));
				g_object_unref(io);
			}
		} else {
			nice_agent_attach_recv(self->agent, self->stream_id, c, NULL, cb_nice_recv,
					       self);
		}
	}
	if (!self->stream_id)
		return -1;
	if (media->sm_relay) {
		ssc_media_set_state(media, sm_init);
		return 0;
	}
	/* The caller's answer follows the failed activation; the stream and
	 * the agent go when the call's media is released. */
	if (!priv_gather(self))
		return -1;
	ssc_media_set_state(media, sm_gathering);
	return 0;
}

/* Relay mode: the offer's TURN servers, then gathering. */
static void priv_set_relay_candidates(SscMediaNice *self)
{
	SscMedia *media = base(self);
	if (ssc_media_state(media) != sm_init)
		return;
	apply_frame frame;
	if (!priv_apply_begin(self, &frame))
		return;
	char *sdp = ssc_media_remote_sdp_lines(media);
	gboolean gather = FALSE, gathering = FALSE;
	if (sdp && self->stream_id == 0) {
		g_debug("priv_set_relay_candidates skiped\r\n");
	} else if (sdp) {
		char *shown = sdp_redact(sdp);
		g_debug("priv_set_relay_candidates %s\r\n", shown);
		g_free(shown);
		char **lines = g_strsplit(sdp, "\n", -1);
		int relays = 0;
		for (char **line = lines; *line; line++) {
			if (strncmp(*line, "a=relay", 7) != 0)
				continue;
			/* The SIP stack prints the attribute of a parsed offer as
			 * "a=relay:<address> ...": the colon separates like a space. */
			if ((*line)[7] == ':')
				(*line)[7] = ' ';
			char **fields = g_strsplit(*line, " ", -1);
			if (g_strv_length(fields) >= 5 && relays < SSC_NICE_MAX_RELAYS) {
				guint64 port = g_ascii_strtoull(fields[2], NULL, 10);
				if (port > 65535)
					port = 0;
				for (guint c = 1; c <= self->n_components; c++)
					nice_agent_set_relay_info(self->agent, self->stream_id, c, fields[1],
								  (guint)port, fields[3], fields[4],
								  NICE_RELAY_TYPE_TURN_UDP);
				relays++;
			}
			g_strfreev(fields);
		}
		g_strfreev(lines);
		gathering = priv_gather(self);
		gather = TRUE;
	}
	g_free(sdp);
	priv_apply_end(self, &frame);
	/* Gathering may be over already (on the agent's thread, or in this one
	 * from inside the call that started it): the state it reached stays.
	 * One that could not start fails the media once the apply is over (the
	 * call's end then finds no apply to wait for); a media ended meanwhile
	 * stays ended. */
	if (gathering)
		ssc_media_raise_state(media, sm_gathering);
	else if (gather)
		ssc_media_report_state(media, sm_error);
}

static void priv_update_local_sdp(SscMediaNice *self)
{
	gchar *sdp = nice_agent_generate_local_sdp(self->agent);
	if (!sdp)
		return;
	gchar **lines = g_strsplit(sdp, "\n", -1);
	GString *out = g_string_new(NULL);
	for (gchar **line = lines; *line; line++)
		if (**line)
			g_string_append_printf(out, "%s\r\n", *line);
	g_strfreev(lines);
	g_free(sdp);
	char *text = g_string_free(out, FALSE);
	ssc_media_store_local_sdp(base(self), text);
	sip_reply_post(text);
	g_free(text);
}

/* Inside an apply: the offer's stream name and candidates. */
static remote_result priv_set_remote_sdp_candidates(SscMediaNice *self)
{
	char *sdp = ssc_media_remote_sdp_lines(base(self));
	if (!sdp)
		return remote_skipped;
	if (self->stream_id == 0 || self->remote_name_set) {
		g_debug("priv_set_remote_sdp_candidates skiped\r\n");
		g_free(sdp);
		return remote_skipped;
	}
	char *shown = sdp_redact(sdp);
	g_debug("priv_set_remote_sdp_candidates %s\r\n", shown);
	g_free(shown);
	g_debug("first exract stream name\r\n");
	char **lines = g_strsplit(sdp, "\n", -1);
	for (char **line = lines; *line; line++) {
		if (strncmp(*line, "m=", 2) != 0)
			continue;
		const char *name = *line + 2;
		const char *end = strchr(name, ' ');
		char *stream_name = end ? g_strndup(name, end - name) : g_strdup(name);
		nice_agent_set_stream_name(self->agent, self->stream_id, stream_name);
		g_free(stream_name);
		self->remote_name_set = TRUE;
	}
	g_strfreev(lines);
	priv_update_local_sdp(self);
	int candidates = nice_agent_parse_remote_sdp(self->agent, sdp);
	g_free(sdp);
	return candidates < 1 ? remote_no_candidate : remote_applied;
}

static int priv_refresh_nice(SscMedia *media)
{
	SscMediaNice *self = SSC_MEDIA_NICE(media);
	apply_frame frame;
	if (media->sm_relay)
		priv_set_relay_candidates(self);
	else if (priv_remote_claim(self, FALSE, 0, &frame))
		priv_apply_remote(self, &frame);
	return 0;
}

/* A reliable call's stream goes back from the ICE-stream server before the
 * agent ends it: the agent ends it from this thread, and the server, whose
 * thread also works on it (and may hold the last reference to it), must
 * have stopped by then. A stream the server never took is not waited for:
 * the server's thread may be busy in this agent's own handlers meanwhile. */
static void priv_take_back_stream(SscMediaNice *self)
{
	{
		proof_guard guard(self);
		if (!self->handed_over)
			return;
		self->handed_over = FALSE;
	}
	if (!base(self)->sm_reliable || !self->agent || self->stream_id == 0)
		return;
	GIOStream *io = nice_agent_get_io_stream(self->agent, self->stream_id, 1);
	if (!io)
		return;
	nice_server_release_stream(io, base(self)->sm_mediaid);
	g_object_unref(io);
}

/* The end of the call, on whichever thread asks first; a later ask, on
 * any thread, finds it ended and leaves it to that one. It waits for the
 * applies in progress on other threads (they wait for nothing of ours), and
 * is put off to the end of one in progress on this thread. */
static void priv_end_media(SscMediaNice *self)
{
	SscMedia *media = base(self);
	gboolean applying;
	{
		proof_guard guard(self);
		if (self->ended)
			return;
		if (priv_applying_here(self)) {
			self->end_after_apply = TRUE;
			return;
		}
		/* From here on no apply starts, and the call's stream is handed
		 * over to nobody. */
		self->ended = TRUE;
		applying = self->applying > 0;
	}
	g_debug("priv_deactivate_nice");
	if (applying) {
		g_debug("the end of the call waits for the remote half being applied");
		proof_guard guard(self);
		while (self->applying)
			pthread_cond_wait(&self->applied, &self->proof_lock);
	}
	g_debug("End of session summary:");
	g_debug("\tRTP packets received: %u", self->rtp_packets_received);
	g_debug("\tNICE test packets received: %u", self->test_packets_received);
	g_debug("\tLooped back RTP packets: %u", self->looped_back_packets);
	g_debug("\tErrors in establishing connectivity: %u", self->connectivity_errors);
	ssc_media_clear_remote_sdp(media);
	priv_cancel_test_frame_io(self);
	priv_take_back_stream(self);
	guint32 stream_id = self->stream_id;
	if (stream_id != 0 && self->agent)
		nice_agent_remove_stream(self->agent, stream_id);
	{
		proof_guard guard(self);
		self->stream_id = 0;
	}
	priv_release_agent(self);
	ssc_media_set_state(media, sm_disabled);
}

static int priv_deactivate_nice(SscMedia *media)
{
	if (ssc_media_state(media) == sm_disabled) {
		/* Only an enabled media is deactivated; a second call is a fault of
		 * the caller, never a reason to stop the host. */
		g_warning("ssc_media_state(SSC_MEDIA(self)) != sm_disabled");
		return 0;
	}
	priv_end_media(SSC_MEDIA_NICE(media));
	return 0;
}

const char *ssc_media_nice_awaits(SscMediaNice *self)
{
	SscMedia *media = base(self);
	guint state = ssc_media_state(media);
	if (state >= sm_local_ready)
		return NULL;
	gboolean gathered, failed;
	{
		proof_guard guard(self);
		gathered = self->gathering_done;
		failed = self->gather_failed;
	}
	if (failed)
		return "gathering, which could not start";
	if (!ssc_media_has_remote_sdp(media))
		return "the remote SDP";
	if (state == sm_init)
		return media->sm_relay ? "the relay lines to be applied" : "activation";
	if (!gathered)
		return media->sm_relay ? "a relay allocation (gathering)" : "gathering";
	return "the remote candidates to be applied";
}

static int ssc_media_nice_static_capabilities(SscMedia *media, char **out)
{
	(void)media;
	if (out)
		*out = g_strdup("v=0\r\n");
	return 0;
}

static void ssc_media_nice_set_property(GObject *object, guint id, const GValue *value,
					GParamSpec *pspec)
{
	(void)pspec;
	SscMediaNice *self = SSC_MEDIA_NICE(object);
	if (id == PROP_STUN_SERVER) {
		g_free(self->stun_server);
		self->stun_server = g_value_dup_string(value);
	} else {
		g_warning("Unknown object property %s:%u.", G_OBJECT_TYPE_NAME(object), id);
	}
}

static void ssc_media_nice_get_property(GObject *object, guint id, GValue *value,
					GParamSpec *pspec)
{
	(void)pspec;
	SscMediaNice *self = SSC_MEDIA_NICE(object);
	if (id == PROP_STUN_SERVER)
		g_value_set_string(value, self->stun_server);
	else
		g_warning("Unknown object property %s:%u.", G_OBJECT_TYPE_NAME(object), id);
}

static void ssc_media_nice_dispose(GObject *object)
{
	g_debug("ssc_media_nice_dispose");
	SscMediaNice *self = SSC_MEDIA_NICE(object);
	if (!self->dispose_has_run) {
		self->dispose_has_run = TRUE;
		{
			proof_guard guard(self);
			self->ended = TRUE;
		}
		g_clear_pointer(&self->stun_server, g_free);
		priv_cancel_test_frame_io(self);
		priv_take_back_stream(self);
		priv_release_agent(self);
	}
	ssc_media_nice_parent_class->dispose(object);
}

static void ssc_media_nice_finalize(GObject *object)
{
	g_debug("ssc_media_nice_finalize");
	pthread_cond_destroy(&SSC_MEDIA_NICE(object)->applied);
	pthread_mutex_destroy(&SSC_MEDIA_NICE(object)->proof_lock);
	ssc_media_nice_parent_class->finalize(object);
}

static void ssc_media_nice_class_init(SscMediaNiceClass *klass, gpointer data)
{
	(void)data;
	g_debug("%s:%d", "ssc_media_nice_class_init", 215);
	GObjectClass *object_class = G_OBJECT_CLASS(klass);
	SscMediaClass *media_class = SSC_MEDIA_CLASS(klass);
	ssc_media_nice_parent_class = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
	object_class->set_property = ssc_media_nice_set_property;
	object_class->get_property = ssc_media_nice_get_property;
	object_class->dispose = ssc_media_nice_dispose;
	object_class->finalize = ssc_media_nice_finalize;
	media_class->static_capabilities = ssc_media_nice_static_capabilities;
	media_class->activate = priv_activate_nice;
	media_class->refresh = priv_refresh_nice;
	media_class->deactivate = priv_deactivate_nice;
	g_object_class_install_property(
		object_class, PROP_STUN_SERVER,
		g_param_spec_string("stun-server", "STUN server address", "STUN server IP address",
				    NULL, (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
}

static void ssc_media_nice_init(GTypeInstance *instance, gpointer klass)
{
	(void)klass;
	SscMediaNice *self = SSC_MEDIA_NICE(instance);
	/* libnice's own debugging, without its STUN layer's: that one logs
	 * ICE passwords and message keys. */
	nice_debug_enable(FALSE);
	self->stream_id = 0;
	pthread_mutex_init(&self->proof_lock, NULL);
	pthread_cond_init(&self->applied, NULL);
}
