/* tunnel_socket: the slots filled by the SIP client's ICE media objects and
 * waited on by the servers. Every operation holds the slot's mutex for its
 * whole duration (the wait releases it while waiting). */
#include "ssc/tunnel_socket.h"

#include "address_helpers.h"
#include "socket_helpers.h"

#include <gio/gio.h>
#include <gio/gnetworking.h>
#include <obs-module.h>

#include <netinet/in.h>
#include <string.h>

struct tunnel_socket {
	GSocket *socket;
	bool owned;
	GCond cond;
	GMutex mutex;
	struct sockaddr_storage peer_address;
	char *client_id;
	/* The socket a server thread receives on (tunnel_socket_take) until it
	 * gives it back, and whether the slot was closed meanwhile and owned it
	 * then: it is closed as it comes back, never under the receive. */
	GSocket *served;
	bool served_ended;
	bool served_owned;
};

/* Static GMutex and GCond need no initialisation; the SIP thread may use
 * them at any time, also before the first tunnel_init. */
static struct tunnel_socket slots[TUNNEL_SOCKET_COUNT];

static struct {
	char *text;
	GCond cond;
	GMutex mutex;
} sip_reply;

static const size_t log_max_chars = 4096;

void glib_log_to_blog(const char *domain, int level, const char *message, void *data)
{
	if (!message)
		return;
	/* GLib's messages are UTF-8 here; repair stray bytes and cut long ones. */
	char *text = g_utf8_make_valid(message, -1);
	if (g_utf8_strlen(text, -1) > (glong)log_max_chars)
		*g_utf8_offset_to_pointer(text, log_max_chars) = '\0';
	if (*text)
		blog(LOG_INFO, "[%s] %s", domain ? domain : "", text);
	g_free(text);
}

static void glib_log_handler(const gchar *domain, GLogLevelFlags level, const gchar *message,
			     gpointer data)
{
	glib_log_to_blog(domain, (int)level, message, data);
}

static void socket_shut_and_close(GSocket *socket)
{
	g_socket_shutdown(socket, TRUE, TRUE, NULL);
	g_socket_close(socket, NULL);
}

/* Empties the slot. A socket a server still receives on is left open until
 * the server gives it back (tunnel_socket_give_back). */
static void slot_drop_socket(struct tunnel_socket *slot)
{
	if (!slot->socket)
		return;
	if (slot->socket == slot->served) {
		slot->served_ended = true;
		slot->served_owned = slot->owned;
	} else if (slot->owned) {
		socket_shut_and_close(slot->socket);
	}
	g_clear_object(&slot->socket);
}

void tunnel_init(void)
{
	const GLogLevelFlags all = (GLogLevelFlags)(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL |
						    G_LOG_FLAG_RECURSION);
	static const char *const domains[] = {NULL, "libnice-stun", "libnice-pseudotcp",
					      "libnice-pseudotcp-verbose"};
	for (const char *domain : domains)
		g_log_set_handler(domain, all, glib_log_handler, NULL);
	g_networking_init();

	for (struct tunnel_socket &slot : slots) {
		g_mutex_lock(&slot.mutex);
		slot_drop_socket(&slot);
		slot.owned = false;
		memset(&slot.peer_address, 0, sizeof(slot.peer_address));
		g_clear_pointer(&slot.client_id, g_free);
		g_mutex_unlock(&slot.mutex);
	}
	sip_reply_init();
}

static bool slot_is_valid(int slot)
{
	return slot >= 1 && slot < TUNNEL_SOCKET_COUNT;
}

/* The peer address to keep, read as long as its family says (a caller may
 * hand a plain IPv4 address): an IPv6 private peer gets the scope of the
 * socket's own IPv6 address. False when GLib cannot use it. */
static bool prepare_peer_address(GSocket *socket, const struct sockaddr *peer,
				 struct sockaddr_storage *out)
{
	memset(out, 0, sizeof(*out));
	socklen_t length = sockaddr_native_length(peer);
	if (!length)
		return false;
	memcpy(out, peer, length);
	struct sockaddr *address = (struct sockaddr *)out;
	if (socket && address->sa_family == AF_INET6 && sockaddr_is_private(address)) {
		GSocketAddress *local = g_socket_get_local_address(socket, NULL);
		struct sockaddr_storage native;
		if (local && g_socket_address_to_native(local, &native, sizeof(native), NULL) &&
		    native.ss_family == AF_INET6)
			((struct sockaddr_in6 *)out)->sin6_scope_id =
				((struct sockaddr_in6 *)&native)->sin6_scope_id;
		g_clear_object(&local);
	}

	GSocketAddress *gaddress = g_socket_address_new_from_native(address, length);
	if (!gaddress)
		return false;
	char *text = sockaddr_to_string(gaddress);
	g_debug("Remote Addr is %s\n", text ? text : "");
	g_free(text);
	g_object_unref(gaddress);
	return true;
}

bool tunnel_socket_set(int slot_number, GSocket *socket, const struct sockaddr *peer_address,
		       bool owned, const char *client_id)
{
	if (!slot_is_valid(slot_number))
		return false;
	struct tunnel_socket *slot = &slots[slot_number];
	g_mutex_lock(&slot->mutex);

	/* A refused hand-over leaves the slot exactly as it was. */
	struct sockaddr_storage peer;
	if (peer_address && !prepare_peer_address(socket, peer_address, &peer)) {
		g_mutex_unlock(&slot->mutex);
		return false;
	}

	slot->owned = owned;
	if (peer_address)
		slot->peer_address = peer;
	if (socket) {
		/* The previous socket is dropped unclosed: its other holders keep it. */
		g_clear_object(&slot->socket);
		g_debug("Got Agent Socket %d\n", g_socket_get_fd(socket));
		slot->socket = (GSocket *)g_object_ref(socket);
		socket_ensure_sndbuf(socket, 65535);
		g_debug("Stream %d setup ok\n", slot_number);
	}
	g_free(slot->client_id);
	slot->client_id = g_strdup(client_id);
	g_cond_broadcast(&slot->cond);
	g_mutex_unlock(&slot->mutex);
	return true;
}

int tunnel_socket_wait(int slot_number, double seconds)
{
	if (!slot_is_valid(slot_number))
		return 1;
	struct tunnel_socket *slot = &slots[slot_number];
	g_mutex_lock(&slot->mutex);
	int result = 0;
	if (!slot->socket) {
		gint64 deadline = g_get_monotonic_time() + (gint64)(seconds * G_TIME_SPAN_SECOND);
		gboolean woken = g_cond_wait_until(&slot->cond, &slot->mutex, deadline);
		if (!slot->socket)
			result = woken ? -1 : 1;
	}
	g_mutex_unlock(&slot->mutex);
	return result;
}

GSocket *tunnel_socket_get(int slot_number)
{
	if (!slot_is_valid(slot_number))
		return NULL;
	struct tunnel_socket *slot = &slots[slot_number];
	g_mutex_lock(&slot->mutex);
	GSocket *socket = slot->socket ? (GSocket *)g_object_ref(slot->socket) : NULL;
	g_mutex_unlock(&slot->mutex);
	return socket;
}

GSocket *tunnel_socket_take(int slot_number)
{
	if (!slot_is_valid(slot_number))
		return NULL;
	struct tunnel_socket *slot = &slots[slot_number];
	g_mutex_lock(&slot->mutex);
	GSocket *socket = NULL;
	if (slot->socket) {
		socket = (GSocket *)g_object_ref(slot->socket);
		g_set_object(&slot->served, slot->socket);
		slot->served_ended = false;
		slot->served_owned = false;
	}
	g_mutex_unlock(&slot->mutex);
	return socket;
}

bool tunnel_socket_ended(int slot_number, GSocket *socket)
{
	if (!slot_is_valid(slot_number))
		return true;
	struct tunnel_socket *slot = &slots[slot_number];
	g_mutex_lock(&slot->mutex);
	bool ended = slot->served != socket || slot->served_ended;
	g_mutex_unlock(&slot->mutex);
	return ended;
}

void tunnel_socket_give_back(int slot_number, GSocket *socket)
{
	if (!slot_is_valid(slot_number) || !socket)
		return;
	struct tunnel_socket *slot = &slots[slot_number];
	g_mutex_lock(&slot->mutex);
	if (slot->served == socket) {
		if (slot->socket == socket)
			slot_drop_socket(slot);
		if (slot->served_ended && slot->served_owned)
			socket_shut_and_close(socket);
		g_clear_object(&slot->served);
		slot->served_ended = false;
		slot->served_owned = false;
	}
	g_mutex_unlock(&slot->mutex);
}

bool tunnel_socket_is_ready(int slot_number)
{
	if (!slot_is_valid(slot_number))
		return false;
	struct tunnel_socket *slot = &slots[slot_number];
	g_mutex_lock(&slot->mutex);
	bool ready = slot->socket != NULL;
	g_mutex_unlock(&slot->mutex);
	return ready;
}

bool tunnel_socket_get_peer_address(int slot_number, struct sockaddr_storage *out)
{
	if (!slot_is_valid(slot_number))
		return false;
	struct tunnel_socket *slot = &slots[slot_number];
	g_mutex_lock(&slot->mutex);
	bool ready = slot->socket != NULL;
	if (ready)
		*out = slot->peer_address;
	g_mutex_unlock(&slot->mutex);
	return ready;
}

void tunnel_socket_close(int slot_number)
{
	if (slot_number < 0 || slot_number >= TUNNEL_SOCKET_COUNT)
		return;
	struct tunnel_socket *slot = &slots[slot_number];
	g_mutex_lock(&slot->mutex);
	slot_drop_socket(slot);
	g_mutex_unlock(&slot->mutex);
}

void tunnel_socket_close_all(void)
{
	for (int i = 0; i < TUNNEL_SOCKET_COUNT; i++)
		tunnel_socket_close(i);
}

void sip_reply_init(void)
{
	g_mutex_lock(&sip_reply.mutex);
	g_clear_pointer(&sip_reply.text, g_free);
	g_mutex_unlock(&sip_reply.mutex);
}

int sip_reply_post(const char *text)
{
	g_mutex_lock(&sip_reply.mutex);
	g_free(sip_reply.text);
	sip_reply.text = g_strdup(text);
	g_cond_broadcast(&sip_reply.cond);
	g_mutex_unlock(&sip_reply.mutex);
	return 0;
}

int tunnel_socket_close_if_owner(int slot_number, const char *client_id)
{
	if (!slot_is_valid(slot_number))
		return 0;
	struct tunnel_socket *slot = &slots[slot_number];
	g_mutex_lock(&slot->mutex);
	int result = 0;
	if (slot->socket) {
		if (slot->owned && slot->client_id && client_id &&
		    strcmp(slot->client_id, client_id) == 0) {
			slot_drop_socket(slot);
		} else {
			result = 1;
		}
	}
	g_mutex_unlock(&slot->mutex);
	return result;
}
