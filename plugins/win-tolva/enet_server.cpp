/* enet_server: start-up of the network side and the ENet instances. Each
 * instance runs one session after the other in its own thread; a session
 * dispatches every message by the connect type of the peer it came from. */
#include "enet_server.h"

#include "address_helpers.h"
#include "client_session.h"
#include "control.h"
#include "http_command.h"
#include "http_session.h"
#include "idle_duties.h"
#include "owed_answer.h"
#include "paired_hosts.h"
#include "plugin_settings.h"
#include "process_cleanup.h"
#include "rtsp_client.h"
#include "ssc/sofia_thread.h"
#include "ssc/tunnel_socket.h"

#include <enet/enet.h>
#include <glib.h>
#include <obs-module.h>
#include <util/platform.h>
#include <util/threading.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#define ENET_SERVER_MAX_PEERS 16
#define ENET_HTTP_MESSAGE_MAX 8192
/* Pause before a new session after one that could not run (all client
 * sessions taken, or ENet failing), in 50 ms steps. */
#define ENET_SERVER_RETRY_STEPS 10
/* Seconds a peer of the local instance has to pair or present a paired id
 * before it is disconnected, so idle strangers cannot hold the peer slots. */
#define ENET_PEER_PROVE_SECONDS 10
/* How long a stop waits for an owed answer to be acknowledged. */
#define ENET_STOP_ANSWER_NS (2000ULL * 1000000ULL)

struct enet_server {
	ENetHost *host;
	volatile bool running;
	pthread_t thread;
	uint32_t over_sip;
	uint32_t player;
	uint8_t expired;
	pthread_mutex_t host_mutex;

	/* Bookkeeping of this build. */
	bool thread_joinable;
	/* The connect data of each connected peer, by peer index. */
	uint32_t peer_type[ENET_SERVER_MAX_PEERS];
	/* When each peer connected (seconds; 0: not connected), and whether it
	 * proved itself (a request of it left its session paired). */
	int64_t peer_since[ENET_SERVER_MAX_PEERS];
	bool peer_proven[ENET_SERVER_MAX_PEERS];
};

static struct enet_server servers[ENET_SERVER_COUNT];

/* What the thread keeps for one running session. */
struct enet_session {
	struct enet_server *server;
	struct client_session *session;
	struct rtsp_client *rtsp;
	bool close;
	int64_t last_datagram;
	ENetPeer *current_peer;
	/* The peer whose message closed the session, disconnected with it. */
	ENetPeer *close_peer;
	uint8_t last_channel;
	/* The address (port aside) of the peer whose request paired the session;
	 * only it may carry RTSP and control messages. */
	bool bound;
	struct sockaddr_storage paired_address;
	/* Requests of other devices while the session is bound are answered
	 * in this session of their own, one request at a time. */
	struct client_session stranger;
	/* Who sends the session's control messages, and what it holds. */
	struct control_sender sender;
	/* The answer the player's session owes (a /cancel's still at work),
	 * to the peer that asked (NULL once it is gone). Polled after every
	 * round. */
	struct owed_answer owed;
	/* The peer an owed answer was queued on, until it acknowledged it: at
	 * the session's end it is let go only after the answer (ENet drops
	 * what a peer still has queued when it is disconnected at once). */
	ENetPeer *answered_peer;
};

int enet_server_start(void)
{
	tunnel_init();
	control_init();
	http_session_init();
	if (!plugin_settings_get()->disable_local_server)
		enet_server_instance_start(0);
	enet_server_instance_start(1);
	enet_server_instance_start(2);
	/* The uuid the settings hook took from the output when it started. */
	sofia_thread_start(host_uuid_get());
	return 0;
}

void enet_server_stop_begin(void)
{
	for (int i = 0; i < ENET_SERVER_COUNT; i++)
		os_atomic_set_bool(&servers[i].running, false);
}

void enet_server_stop_end(void)
{
	for (int i = 0; i < ENET_SERVER_COUNT; i++)
		enet_server_instance_stop(i);
	control_cleanup();
	http_session_cleanup();
}

void enet_server_stop(void)
{
	enet_server_stop_begin();
	enet_server_stop_end();
}

/* ---- peers ---- */

static uint32_t *peer_type_of(struct enet_server *server, ENetPeer *peer)
{
	size_t index = (size_t)(peer - server->host->peers);
	return index < ENET_SERVER_MAX_PEERS ? &server->peer_type[index] : NULL;
}

static uint32_t peer_type_get(struct enet_server *server, ENetPeer *peer)
{
	uint32_t *type = peer_type_of(server, peer);
	return type ? *type : 0;
}

static void peer_type_set(struct enet_server *server, ENetPeer *peer, uint32_t value)
{
	uint32_t *type = peer_type_of(server, peer);
	if (type)
		*type = value;
}

static size_t peer_index(struct enet_server *server, ENetPeer *peer)
{
	return (size_t)(peer - server->host->peers);
}

static void peer_forget(struct enet_server *server, ENetPeer *peer)
{
	size_t index = peer_index(server, peer);
	if (index >= ENET_SERVER_MAX_PEERS)
		return;
	server->peer_type[index] = 0;
	server->peer_since[index] = 0;
	server->peer_proven[index] = false;
}

static void peer_mark_proven(struct enet_server *server, ENetPeer *peer)
{
	size_t index = peer_index(server, peer);
	if (index < ENET_SERVER_MAX_PEERS)
		server->peer_proven[index] = true;
}

static bool carries_rtsp_or_control(uint32_t type)
{
	return type == ENET_CONNECT_RTSP || type == ENET_CONNECT_CONTROL ||
	       type == ENET_CONNECT_RTSP_CONTROL;
}

/* A peer at another address than the one that paired the session. */
static bool peer_is_foreign(struct enet_session *s, ENetPeer *peer)
{
	return s->session->paired && s->bound &&
	       !sockaddr_equal((const struct sockaddr *)&peer->address.address,
			       (const struct sockaddr *)&s->paired_address);
}

static bool peer_is_live(const ENetPeer *peer)
{
	return peer->state != ENET_PEER_STATE_DISCONNECTED && peer->state != ENET_PEER_STATE_ZOMBIE;
}

/* Whether a live peer other than `except` belongs to the player of the
 * session: at the bound address on the local instance, any peer over SIP. */
static bool player_has_peers(struct enet_session *s, ENetPeer *except)
{
	ENetHost *host = s->server->host;
	for (size_t i = 0; i < host->peerCount && i < ENET_SERVER_MAX_PEERS; i++) {
		ENetPeer *peer = &host->peers[i];
		if (peer == except || !peer_is_live(peer) || s->server->peer_since[i] == 0)
			continue;
		if (s->server->over_sip || !s->bound || !peer_is_foreign(s, peer))
			return true;
	}
	return false;
}

static void peer_address_text(ENetPeer *peer, char *out, size_t size)
{
	char *text = sockaddr_native_to_string((const struct sockaddr *)&peer->address.address);
	snprintf(out, size, "%s", text ? text : "");
	g_free(text);
}

static void refuse_foreign_peer(struct enet_session *s, ENetPeer *peer)
{
	char *text = sockaddr_native_to_string((const struct sockaddr *)&peer->address.address);
	blog(LOG_INFO, "enet peer %p at %s is not the paired client, disconnected", (void *)peer,
	     text ? text : "?");
	g_free(text);
	peer_forget(s->server, peer);
	pthread_mutex_lock(&s->server->host_mutex);
	enet_peer_disconnect_now(peer, 0);
	pthread_mutex_unlock(&s->server->host_mutex);
}

int enet_server_send(int instance, ENetPeer *peer, uint8_t channel, const void *bytes,
		     size_t length)
{
	if (instance >= ENET_SERVER_COUNT || !peer)
		return -1;
	/* Instance -1: the peer carries an RTSP client and holds its instance's
	 * host mutex as user data. */
	pthread_mutex_t *host_mutex =
		instance < 0 ? (pthread_mutex_t *)peer->data : &servers[instance].host_mutex;
	if (!host_mutex)
		return -1;
	ENetPacket *packet = enet_packet_create(bytes, length, ENET_PACKET_FLAG_RELIABLE);
	if (!packet)
		return -1;
	pthread_mutex_lock(host_mutex);
	int result = enet_peer_send(peer, channel, packet);
	pthread_mutex_unlock(host_mutex);
	if (result < 0)
		enet_packet_destroy(packet);
	return result;
}

bool enet_server_peer_address(ENetPeer *peer, struct sockaddr_storage *address)
{
	if (!peer || peer->address.addressLength == 0)
		return false;
	*address = peer->address.address;
	return true;
}

/* ---- events ---- */

static void close_rtsp_client(struct enet_session *s)
{
	if (!s->rtsp)
		return;
	int played = rtsp_client_close(s->rtsp);
	s->rtsp = NULL;
	s->session->rtsp = NULL;
	if (s->server->player == 0 && played)
		report_session_status(s->session, false, played);
}

/* The player's last peer is gone: what this session's sender holds is
 * released; the player's pad and swap as at the end of a session, unless
 * another paired session of that player remains. */
static void release_player_input(struct enet_session *s)
{
	control_sender_release(&s->sender);
	uint32_t player = s->server->player;
	int others = session_count_paired_for_player(player) - (s->session->paired ? 1 : 0);
	if (others > 0)
		return;
	blog(LOG_INFO, "enet player %d has no peer left; input released", (int)player);
	control_slot_reset(player);
}

static void on_connect(struct enet_session *s, ENetPeer *peer, uint32_t type, int64_t now)
{
	struct enet_server *server = s->server;
	blog(LOG_INFO, "A client connected %p : channel %d, type %d, player_id %d", (void *)peer,
	     s->last_channel, type, s->session->player);
	peer_forget(server, peer);
	peer_type_set(server, peer, type);
	size_t index = peer_index(server, peer);
	if (index < ENET_SERVER_MAX_PEERS)
		server->peer_since[index] = now;
	if (carries_rtsp_or_control(type) && peer_is_foreign(s, peer)) {
		refuse_foreign_peer(s, peer);
		return;
	}
	s->current_peer = peer;

	if ((type == ENET_CONNECT_RTSP || type == ENET_CONNECT_RTSP_CONTROL) && s->session->paired) {
		int played = s->rtsp ? rtsp_client_close(s->rtsp) : 0;
		peer->data = &server->host_mutex;
		s->rtsp = type == ENET_CONNECT_RTSP ? rtsp_client_new(peer, s->last_channel)
						    : rtsp_client_new_enet_stream(peer, s->last_channel);
		s->session->rtsp = s->rtsp;
		if (s->rtsp) {
			rtsp_client_follow_session(s->rtsp, s->session, true);
			/* The first remote player's media rides the SIP media slots. */
			if (server->over_sip && server->player == 0)
				rtsp_client_use_tunnel(s->rtsp);
			if (server->player == 0)
				report_session_status(s->session, true, played);
		} else {
			s->close = true;
		}
	}
	pthread_mutex_lock(&server->host_mutex);
	enet_peer_timeout(peer, 32, 5000, 10000);
	pthread_mutex_unlock(&server->host_mutex);
}

static void on_disconnect(struct enet_session *s, ENetPeer *peer, uint32_t data)
{
	blog(LOG_INFO, "A client %p disconnected.", (void *)peer);
	bool foreign = peer_is_foreign(s, peer);
	size_t index = peer_index(s->server, peer);
	bool was_connected = index < ENET_SERVER_MAX_PEERS && s->server->peer_since[index] != 0;
	peer_forget(s->server, peer);
	if (s->current_peer == peer)
		s->current_peer = NULL;
	if (s->close_peer == peer)
		s->close_peer = NULL;
	owed_answer_lost(&s->owed, peer);
	if (s->answered_peer == peer)
		s->answered_peer = NULL;
	/* A peer of another device does not end the paired player's stream. */
	if (foreign || !was_connected)
		return;
	if (data == 0 || data == ENET_CONNECT_CONTROL || data == ENET_CONNECT_RTSP_CONTROL)
		close_rtsp_client(s);
	else if (data == ENET_CONNECT_SIP_MEDIA && !tunnel_socket_is_ready(2) &&
		 !tunnel_socket_is_ready(3))
		blog(LOG_DEBUG, "Sip streaming fail to establish");
	if (!player_has_peers(s, peer))
		release_player_input(s);
}

/* A fresh session of its own for one request of another device. */
static struct client_session *stranger_session(struct enet_session *s)
{
	struct client_session *t = &s->stranger;
	session_reply_release(t);
	memset(t, 0, sizeof(*t));
	t->kind = "enet";
	t->player = s->server->player;
	t->expiry = t->next_check = paired_hosts_now() + 30;
	return t;
}

/* The bound player has no peer left and another device proved itself: the
 * session is that device's from now on. */
static void move_binding(struct enet_session *s, ENetPeer *peer)
{
	struct client_session *to = s->session;
	const struct client_session *from = &s->stranger;
	blog(LOG_INFO, "enet session now belongs to the device at %s", from->peer_address);
	close_rtsp_client(s);
	session_take_identity(to, from);
	s->bound = true;
	memcpy(&s->paired_address, &peer->address.address, sizeof(s->paired_address));
}

/* Sends the session's reply, if any, to the peer and empties it. */
static void send_reply(struct enet_session *s, struct client_session *session, ENetPeer *peer,
		       uint8_t channel)
{
	if (session->reply_len > 0 && peer && peer_is_live(peer)) {
		const void *reply = session->reply_heap ? (const void *)session->reply_heap
							: (const void *)session->reply_inline;
		size_t length = session->reply_len;
		if (!session->reply_heap && length > sizeof(session->reply_inline))
			length = sizeof(session->reply_inline);
		enet_server_send((int)(s->server - servers), peer, channel, reply, length);
	}
	session_reply_release(session);
}

/* The owed answer of a /cancel goes to the peer that asked, once its work is
 * done; with `wait`, the work is waited for (a request that comes before the
 * answer is answered after it). */
static void answer_owed(struct enet_session *s, bool wait)
{
	struct client_session *session = owed_answer_take(&s->owed, wait);
	if (!session)
		return;
	ENetPeer *peer = (ENetPeer *)s->owed.to;
	if (peer && peer_is_live(peer))
		s->answered_peer = peer;
	send_reply(s, session, peer, s->owed.channel);
}

/* Handles one HTTP-style request; false when it was refused. */
static bool on_http_message(struct enet_session *s, ENetPeer *peer, uint8_t channel,
			    const ENetPacket *packet)
{
	/* Another device than the bound player's is answered in a session of
	 * its own: it never changes the bound session, its pairing, its RTSP
	 * client or its binding. */
	bool foreign = !s->server->over_sip && peer_is_foreign(s, peer);
	/* A request of the player that comes before its owed answer waits for
	 * it: answers keep the order of their requests. */
	if (!foreign)
		answer_owed(s, true);
	struct client_session *session = foreign ? stranger_session(s) : s->session;
	if (packet->dataLength > ENET_HTTP_MESSAGE_MAX) {
		blog(LOG_INFO, "packet too large");
		s->close = true;
		s->close_peer = peer;
		return false;
	}
	memset(session->request, 0, sizeof(session->request));
	memcpy(session->request, packet->data, packet->dataLength);
	session->request_len = (uint32_t)packet->dataLength;
	peer_address_text(peer, session->peer_address, sizeof(session->peer_address));
	/* This thread keeps serving the player while the player's /cancel is
	 * at work; its answer goes out from the session loop. Another device's
	 * requests are answered in place. */
	if (foreign) {
		session->answers_later = 0;
		http_handle_command(session);
	} else {
		owed_answer_handle(&s->owed, session, peer, channel);
	}
	send_reply(s, session, peer, channel);

	if (session->paired)
		peer_mark_proven(s->server, peer);
	if (foreign) {
		/* The binding moves only once the bound player's peers are gone. */
		if (session->paired && !player_has_peers(s, NULL))
			move_binding(s, peer);
		return true;
	}

	/* The pairing belongs to the address of the peer whose request made it. */
	s->bound = session->paired;
	if (s->bound)
		memcpy(&s->paired_address, &peer->address.address, sizeof(s->paired_address));

	if (!session->paired && s->rtsp)
		s->close = true;
	return true;
}

static void on_receive(struct enet_session *s, ENetPeer *peer, uint8_t channel, ENetPacket *packet)
{
	struct enet_server *server = s->server;
	/* A peer let go after its answer (at the end of an earlier session):
	 * what it still sends is not this session's. */
	if (peer->state == ENET_PEER_STATE_DISCONNECT_LATER) {
		enet_packet_destroy(packet);
		return;
	}
	uint32_t type = peer_type_get(server, peer);
	bool handled = true;
	bool foreign = peer_is_foreign(s, peer);
	s->last_channel = channel;

	if (type != ENET_CONNECT_HTTP && !s->session->paired) {
		blog(LOG_INFO, "not a valid clientd");
		s->close = true;
		s->close_peer = peer;
		handled = false;
	} else if (carries_rtsp_or_control(type) && peer_is_foreign(s, peer)) {
		refuse_foreign_peer(s, peer);
		handled = false;
	} else if (type == ENET_CONNECT_RTSP || (type == ENET_CONNECT_RTSP_CONTROL && channel == 0)) {
		if (s->rtsp) {
			rtsp_client_follow_session(s->rtsp, s->session, false);
			rtsp_handle_command(s->rtsp, packet->data, packet->dataLength);
			rtsp_client_flush(s->rtsp);
			/* After a TEARDOWN its reply is queued; then the client ends. */
			if (rtsp_client_is_closed(s->rtsp))
				close_rtsp_client(s);
		}
	} else if (type == ENET_CONNECT_CONTROL || type == ENET_CONNECT_RTSP_CONTROL) {
		struct control_slot *slot = control_slot_get(server->player);
		if (slot) {
			control_sender_set_session(&s->sender, s->session);
			control_handle_message_from(slot, &s->sender, packet->data,
						    (int32_t)packet->dataLength);
		}
	} else if (type == ENET_CONNECT_HTTP) {
		handled = on_http_message(s, peer, channel, packet);
	}

	enet_packet_destroy(packet);
	if (handled && !foreign) {
		s->session->rtt = peer->roundTripTime;
		s->session->rtt_v = (int32_t)peer->roundTripTimeVariance;
	}
}

static void dispatch(struct enet_session *s, const ENetEvent *event, int64_t now)
{
	switch (event->type) {
	case ENET_EVENT_TYPE_CONNECT:
		s->last_datagram = now;
		on_connect(s, event->peer, event->data, now);
		break;
	case ENET_EVENT_TYPE_DISCONNECT:
		on_disconnect(s, event->peer, event->data);
		break;
	case ENET_EVENT_TYPE_RECEIVE:
		s->last_datagram = now;
		on_receive(s, event->peer, event->channelID, event->packet);
		break;
	default:
		break;
	}
}

/* Peers of the local instance that neither proved themselves nor sit at the
 * paired player's address are disconnected after ENET_PEER_PROVE_SECONDS. */
static void drop_unproven_peers(struct enet_session *s, int64_t now)
{
	struct enet_server *server = s->server;
	ENetHost *host = server->host;
	for (size_t i = 0; i < host->peerCount && i < ENET_SERVER_MAX_PEERS; i++) {
		ENetPeer *peer = &host->peers[i];
		if (server->peer_since[i] == 0 || server->peer_proven[i] || !peer_is_live(peer) ||
		    now - server->peer_since[i] < ENET_PEER_PROVE_SECONDS)
			continue;
		if (s->session->paired && s->bound && !peer_is_foreign(s, peer))
			continue;
		char address[64];
		peer_address_text(peer, address, sizeof(address));
		blog(LOG_INFO, "enet peer %p at %s did not pair within %d s, disconnected",
		     (void *)peer, address, ENET_PEER_PROVE_SECONDS);
		peer_forget(server, peer);
		if (s->current_peer == peer)
			s->current_peer = NULL;
		if (s->close_peer == peer)
			s->close_peer = NULL;
		owed_answer_lost(&s->owed, peer);
		if (s->answered_peer == peer)
			s->answered_peer = NULL;
		pthread_mutex_lock(&server->host_mutex);
		enet_peer_disconnect_now(peer, 0);
		pthread_mutex_unlock(&server->host_mutex);
	}
}

/* ---- sessions ---- */

static int tunnel_slot_of(struct enet_server *server)
{
	return server->player == 0 ? 1 : 6;
}

/* Takes the call's socket from under the host, so that this thread no longer
 * receives on it, and gives it back to its slot, which closes it. */
static void give_back_tunnel_socket(struct enet_server *server)
{
	ENetHost *host = server->host;
	pthread_mutex_lock(&server->host_mutex);
	ENetSocket socket = host->socket;
	host->socket = ENET_SOCKET_NULL;
	pthread_mutex_unlock(&server->host_mutex);
	if (!socket) {
		tunnel_socket_close(tunnel_slot_of(server));
		return;
	}
	tunnel_socket_give_back(tunnel_slot_of(server), socket);
	enet_socket_destroy(socket);
}

/* Waits for the tunnel socket and puts it under the host; false when the
 * instance is stopping. Each session gives its call's socket back as it
 * ends; only the socket enet_host_create made is still there at the first. */
static bool take_tunnel_socket(struct enet_server *server)
{
	ENetHost *host = server->host;
	blog(LOG_INFO, "sip socket player[%d] start waiting for ready ", server->player);
	int slot = tunnel_slot_of(server);
	ENetSocket socket = ENET_SOCKET_NULL;
	while (!socket) {
		while (os_atomic_load_bool(&server->running)) {
			int result = tunnel_socket_wait(slot, 0.5);
			if (result == 0)
				break;
			if (result == 1 && server->player == 0)
				activity_tick(false);
		}
		if (!os_atomic_load_bool(&server->running))
			return false;
		/* The slot may have been emptied again since the wait. */
		socket = tunnel_socket_take(slot);
	}

	pthread_mutex_lock(&server->host_mutex);
	/* Before the first call the host still holds the unbound socket that
	 * enet_host_create made: the call's takes its place. */
	ENetSocket unused = host->socket;
	host->socket = socket;
	/* Peers of the previous socket cannot be reached on this one. */
	for (size_t i = 0; i < host->peerCount; i++)
		if (host->peers[i].state != ENET_PEER_STATE_DISCONNECTED)
			enet_peer_reset(&host->peers[i]);
	memset(server->peer_type, 0, sizeof(server->peer_type));
	memset(server->peer_since, 0, sizeof(server->peer_since));
	memset(server->peer_proven, 0, sizeof(server->peer_proven));
	pthread_mutex_unlock(&server->host_mutex);
	enet_socket_destroy(unused);
	blog(LOG_INFO, "sip socket player[%d] ready", server->player);
	return true;
}

/* Whether what the peer had queued (an owed answer) has been acknowledged
 * and, when it was being let go, the peer has gone. */
static bool answer_delivered(struct enet_server *server, ENetPeer *peer)
{
	pthread_mutex_lock(&server->host_mutex);
	bool delivered = !peer_is_live(peer) ||
			 (peer->state == ENET_PEER_STATE_CONNECTED &&
			  enet_list_empty(&peer->outgoingReliableCommands) &&
			  enet_list_empty(&peer->sentReliableCommands));
	pthread_mutex_unlock(&server->host_mutex);
	return delivered;
}

/* Serves the host until the owed answer last queued has been delivered (and
 * its peer, when let go, has gone); ENet's own time-out of the peer bounds
 * it, and while stopping ENET_STOP_ANSWER_NS. Only at the end of the last session on the host's socket (over SIP,
 * or stopping): what other peers send meanwhile is dropped, and a peer that
 * connects meanwhile is turned away. */
static void deliver_answer(struct enet_session *s)
{
	struct enet_server *server = s->server;
	ENetHost *host = server->host;
	ENetPeer *peer = s->answered_peer;
	uint64_t deadline = 0;
	while (peer && !answer_delivered(server, peer)) {
		if (server->over_sip && tunnel_socket_ended(tunnel_slot_of(server), host->socket))
			return;
		/* Stopping, a peer that does not acknowledge never holds the
		 * stop longer than the other carriers' answers do. */
		if (!os_atomic_load_bool(&server->running)) {
			uint64_t now = os_gettime_ns();
			if (!deadline)
				deadline = now + ENET_STOP_ANSWER_NS;
			if (now >= deadline) {
				blog(LOG_INFO, "enet server stops: the owed answer was not "
					       "acknowledged in time");
				return;
			}
		}
		ENetEvent event;
		pthread_mutex_lock(&server->host_mutex);
		int serviced = enet_host_service(host, &event, 0);
		pthread_mutex_unlock(&server->host_mutex);
		if (serviced < 0)
			return;
		if (serviced > 0) {
			if (event.type == ENET_EVENT_TYPE_RECEIVE) {
				enet_packet_destroy(event.packet);
			} else if (event.type == ENET_EVENT_TYPE_CONNECT) {
				peer_forget(server, event.peer);
				pthread_mutex_lock(&server->host_mutex);
				enet_peer_disconnect_now(event.peer, 0);
				pthread_mutex_unlock(&server->host_mutex);
			} else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
				peer_forget(server, event.peer);
			}
			continue;
		}
		enet_uint32 condition = ENET_SOCKET_WAIT_RECEIVE;
		if (!host->socket || enet_socket_wait(host->socket, &condition, 50) < 0)
			return;
	}
}

/* Lets a peer of the ending session go: at once, but the one an owed answer
 * was queued on only after that answer (ENet drops the queue of a peer
 * disconnected at once). Host mutex held. */
static void let_peer_go(struct enet_session *s, ENetPeer *peer)
{
	if (peer == s->answered_peer)
		enet_peer_disconnect_later(peer, 0);
	else
		enet_peer_disconnect_now(peer, 0);
}

static void end_session(struct enet_session *s, bool disconnect)
{
	struct enet_server *server = s->server;
	/* A /cancel at work is waited for; its answer goes out before the
	 * peer that asked is let go. */
	answer_owed(s, true);
	if (disconnect) {
		pthread_mutex_lock(&server->host_mutex);
		if (s->current_peer)
			let_peer_go(s, s->current_peer);
		if (s->close_peer && s->close_peer != s->current_peer &&
		    s->close_peer->state != ENET_PEER_STATE_DISCONNECTED)
			let_peer_go(s, s->close_peer);
		enet_host_flush(server->host);
		pthread_mutex_unlock(&server->host_mutex);
		if (s->current_peer)
			peer_forget(server, s->current_peer);
		if (s->close_peer)
			peer_forget(server, s->close_peer);
	}
	/* Nothing serves this host after the session when its socket goes
	 * back to its slot (over SIP) or the instance stops: the answer is
	 * delivered here. Otherwise the next session serves it on. */
	if (server->over_sip || !os_atomic_load_bool(&server->running))
		deliver_answer(s);

	close_rtsp_client(s);
	session_reply_release(&s->stranger);
	if (s->session)
		session_free(s->session);
	if (server->over_sip) {
		give_back_tunnel_socket(server);
		if (server->player == 0) {
			tunnel_socket_close(2);
			tunnel_socket_close(3);
		}
	}
	control_sender_release(&s->sender);
	if (session_count_paired_for_player(server->player) == 0)
		control_slot_reset(server->player);
	if (server->expired) {
		tunnel_socket_close(6);
		control_slot_reset(1);
		server->expired = 0;
	}
}

/* Runs one session; true when it could not run properly and the thread
 * should pause before the next. */
static bool run_session(struct enet_server *server)
{
	struct enet_session s;
	memset(&s, 0, sizeof(s));
	s.server = server;
	/* Its answers are polled after every round. */
	owed_answer_init(&s.owed, NULL, NULL, NULL);
	s.session = session_alloc("enet", server->player);
	s.last_datagram = time(NULL);
	if (!s.session) {
		end_session(&s, false);
		return true;
	}

	bool failed = false;
	ENetHost *host = server->host;
	while (os_atomic_load_bool(&server->running)) {
		/* The call ended and its slot was closed: stop receiving on its
		 * socket before it is closed. */
		if (server->over_sip && tunnel_socket_ended(tunnel_slot_of(server), host->socket)) {
			blog(LOG_INFO, "sip socket player[%d] ended by its call", server->player);
			break;
		}
		ENetEvent event;
		pthread_mutex_lock(&server->host_mutex);
		int serviced = enet_host_service(host, &event, 0);
		pthread_mutex_unlock(&server->host_mutex);
		if (serviced < 0) {
			failed = true;
			break;
		}
		if (serviced > 0)
			activity_tick(true);
		int64_t now = time(NULL);

		if (serviced > 0) {
			dispatch(&s, &event, now);
		} else if (server->over_sip && now - s.last_datagram > 10) {
			blog(LOG_INFO, "Enet over sip Idle found");
			s.close = true;
		}
		if (!server->over_sip)
			drop_unproven_peers(&s, now);

		if (server->over_sip) {
			session_tick(s.session, now);
			if (s.session->expiry && now >= s.session->expiry) {
				blog(LOG_INFO, "client expired");
				s.close = true;
				if (server->player == 0) {
					kill_all_process(1);
					server->expired = 1;
				}
			}
		}
		answer_owed(&s, false);
		/* An answer delivered needs nothing more at the end. */
		if (s.answered_peer && answer_delivered(server, s.answered_peer))
			s.answered_peer = NULL;
		if (s.rtsp && rtsp_client_has_error(s.rtsp)) {
			blog(LOG_INFO, "client has error");
			break;
		}
		if (s.close)
			break;

		/* Events still queued in ENet are taken at once; otherwise wait for
		 * the next datagram. */
		if (serviced == 0 && host->socket) {
			enet_uint32 condition = ENET_SOCKET_WAIT_RECEIVE;
			if (enet_socket_wait(host->socket, &condition, 50) < 0) {
				failed = true;
				break;
			}
			if (condition & ENET_SOCKET_WAIT_RECEIVE)
				s.last_datagram = time(NULL);
		}
	}
	end_session(&s, true);
	return failed;
}

static void pause_before_retry(struct enet_server *server)
{
	for (int i = 0; i < ENET_SERVER_RETRY_STEPS && os_atomic_load_bool(&server->running); i++)
		os_sleep_ms(50);
}

static void *enet_server_thread(void *data)
{
	struct enet_server *server = (struct enet_server *)data;
	os_set_thread_name("enet server thread");
	while (os_atomic_load_bool(&server->running)) {
		if (server->over_sip && !take_tunnel_socket(server))
			break;
		if (run_session(server))
			pause_before_retry(server);
	}
	blog(LOG_DEBUG, server->over_sip ? "enet server thread sip exit"
					 : "enet server thread main exit");
	return NULL;
}

/* ---- instances ---- */

int enet_server_instance_start(int instance)
{
	if (instance < 0 || instance >= ENET_SERVER_COUNT)
		return -1;
	struct enet_server *server = &servers[instance];
	if (server->host)
		return -1;
	server->over_sip = instance != 0;
	server->player = instance == 2 ? 1 : 0;
	server->expired = 0;
	memset(server->peer_type, 0, sizeof(server->peer_type));
	memset(server->peer_since, 0, sizeof(server->peer_since));
	memset(server->peer_proven, 0, sizeof(server->peer_proven));

	enet_initialize();
	ENetAddress address;
	memset(&address, 0, sizeof(address));
	enet_address_set_host(&address, "0.0.0.0");
	enet_address_set_port(&address, ENET_SERVER_PORT);
	server->host = instance == 0 ? enet_host_create(AF_INET, &address, 8, 2, 0, 0)
				     : enet_host_create(AF_INET, NULL, ENET_SERVER_MAX_PEERS, 2, 0, 0);
	if (!server->host) {
		blog(LOG_ERROR, "enet create error %x", errno);
		return -1;
	}
	if (pthread_mutex_init_recursive(&server->host_mutex) != 0) {
		enet_host_destroy(server->host);
		server->host = NULL;
		return -1;
	}
	/* Set before the thread exists, so a stop right after the start
	 * always finds and joins it. */
	os_atomic_set_bool(&server->running, true);
	if (pthread_create(&server->thread, NULL, enet_server_thread, server) != 0) {
		g_debug("start enet-server failed.\n");
		os_atomic_set_bool(&server->running, false);
		enet_host_destroy(server->host);
		pthread_mutex_destroy(&server->host_mutex);
		server->host = NULL;
		return -1;
	}
	server->thread_joinable = true;
	return 0;
}

void enet_server_instance_stop(int instance)
{
	if (instance < 0 || instance >= ENET_SERVER_COUNT)
		return;
	struct enet_server *server = &servers[instance];
	os_atomic_set_bool(&server->running, false);
	if (server->thread_joinable) {
		blog(LOG_INFO, "wait for enet-server termination ...\n");
		pthread_join(server->thread, NULL);
		server->thread_joinable = false;
	}
	if (server->host) {
		enet_host_destroy(server->host);
		pthread_mutex_destroy(&server->host_mutex);
		server->host = NULL;
	}
}

