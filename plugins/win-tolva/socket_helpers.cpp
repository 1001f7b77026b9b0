/*
 * Wraps GIO datagram sockets in plain integer results and logs failures through OBS.
 * udp_socket_new makes a non-blocking socket and, when asked, binds it to a kernel-chosen port,
 * which socket_get_local_port reads back. udp_receive_from and udp_send_to convert between native
 * sockaddr storage and GSocketAddress. Both pass their counts through socket_io_result, so a
 * would-block read or write gives 0 and a real failure gives -1. udp_socket_release drains pending
 * datagrams before it drops the reference.
 */
#include "socket_helpers.h"

#include "address_helpers.h"

#include <gio/gio.h>
#include <obs-module.h>

#include <string.h>

void socket_ensure_sndbuf(GSocket *socket, int size)
{
	gint current = 0;
	// If the current size cannot be read, nothing is changed; the buffer is only ever raised, so a
	// current 8192 with size 65535 becomes 65535, while 131072 stays.
	if (!g_socket_get_option(socket, SOL_SOCKET, SO_SNDBUF, &current, NULL))
		return;
	if (current < size)
		g_socket_set_option(socket, SOL_SOCKET, SO_SNDBUF, size, NULL);
}

GSocket *udp_socket_new(int family, int receive_buffer, uint16_t *port_out)
{
	GSocketFamily socket_family = family == AF_INET6 ? G_SOCKET_FAMILY_IPV6 : G_SOCKET_FAMILY_IPV4;
	GSocket *socket = g_socket_new(socket_family, G_SOCKET_TYPE_DATAGRAM,
				       G_SOCKET_PROTOCOL_DEFAULT, NULL);
	if (!socket)
		return NULL;
	// Non-blocking mode makes reads with nothing pending return would-block, which
	// socket_io_result reports as 0 instead of waiting.
	g_socket_set_blocking(socket, FALSE);
	g_socket_set_option(socket, SOL_SOCKET, SO_REUSEADDR, 1, NULL);
	if (receive_buffer > 0)
		g_socket_set_option(socket, SOL_SOCKET, SO_RCVBUF, receive_buffer, NULL);
	socket_ensure_sndbuf(socket, 65535);
	if (!port_out)
		return socket;

	// Port 0 lets the kernel pick a free port, and the chosen number is then read back into
	// port_out.
	GInetAddress *any = g_inet_address_new_any(socket_family);
	GSocketAddress *address = g_inet_socket_address_new(any, 0);
	GError *error = NULL;
	gboolean bound = g_socket_bind(socket, address, TRUE, &error);
	g_object_unref(address);
	g_object_unref(any);
	if (!bound) {
		blog(LOG_WARNING, "%s", error->message);
		g_error_free(error);
		g_object_unref(socket);
		return NULL;
	}
	*port_out = socket_get_local_port(socket);
	return socket;
}

void udp_socket_drain(GSocket *socket)
{
	gboolean blocking = g_socket_get_blocking(socket);
	g_socket_set_blocking(socket, FALSE);
	char buffer[4096];
	// This stops at the first read that yields no bytes, whether from would-block, an error or an
	// empty datagram. The caller's blocking mode is restored afterwards.
	while (g_socket_receive(socket, buffer, sizeof(buffer), NULL, NULL) > 0) {
	}
	g_socket_set_blocking(socket, blocking);
}

void udp_socket_release(GSocket *socket)
{
	if (!socket)
		return;
	udp_socket_drain(socket);
	g_object_unref(socket);
}

uint16_t socket_get_local_port(GSocket *socket)
{
	GSocketAddress *local = g_socket_get_local_address(socket, NULL);
	if (!local)
		return 0;
	struct sockaddr_storage native;
	uint16_t port = 0;
	if (g_socket_address_to_native(local, &native, sizeof(native), NULL))
		port = sockaddr_get_port((struct sockaddr *)&native);
	g_object_unref(local);
	return port;
}

int udp_receive_from(GSocket *socket, void *buffer, size_t size, struct sockaddr_storage *from)
{
	GSocketAddress *sender = NULL;
	GError *error = NULL;
	gssize received = g_socket_receive_from(socket, from ? &sender : NULL, (gchar *)buffer,
						size, NULL, &error);
	// A negative count always carries a GError, which socket_io_result consumes and frees.
	if (received < 0)
		return socket_io_result(received, error, "recv to fail : %s");
	if (sender) {
		memset(from, 0, sizeof(*from));
		g_socket_address_to_native(sender, from, sizeof(*from), NULL);
		g_object_unref(sender);
	}
	return (int)received;
}

int udp_send_to(GSocket *socket, const void *bytes, size_t length, const struct sockaddr *to)
{
	socklen_t to_length = sockaddr_native_length(to);
	// A zero length means sockaddr_native_length did not know the family, so no GSocketAddress is
	// built for it.
	if (!to_length) {
		blog(LOG_WARNING, "send to fail : %s", "unknown address family");
		return -1;
	}
	GSocketAddress *address = g_socket_address_new_from_native((gpointer)to, to_length);
	GError *error = NULL;
	gssize sent = g_socket_send_to(socket, address, (const gchar *)bytes, length, NULL, &error);
	g_object_unref(address);
	return socket_io_result(sent, error, "send to fail : %s");
}

int socket_io_result(long count, GError *error, const char *warning_format)
{
	if (count >= 0)
		return (int)count;
	int result = 0;
	// Would-block is expected on these non-blocking sockets, so it is neither logged nor counted
	// as a failure.
	if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
		blog(LOG_WARNING, warning_format, error->message);
		result = -1;
	}
	g_error_free(error);
	return result;
}

int socket_wait_condition(GSocket *socket, int condition, int timeout_ms)
{
	// The timeout is converted from milliseconds to microseconds (250 ms gives 250000). Whether
	// the condition arrived or the wait timed out is discarded, so callers always get 0.
	g_socket_condition_timed_wait(socket, (GIOCondition)condition, (gint64)timeout_ms * 1000,
				      NULL, NULL);
	return 0;
}
