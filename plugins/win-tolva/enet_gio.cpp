/* enet_gio: ENet's platform interface (sockets, addresses, time) on GLib's
 * GSocket, so that an ENet host can run on any socket the module hands it. */
#include <enet/enet.h>

#include "address_helpers.h"
#include "socket_helpers.h"

#include <gio/gio.h>
#include <obs-module.h>

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <netdb.h>
#include <sys/socket.h>
#include <string.h>

// Millisecond offset subtracted from the monotonic clock, so that enet_time_set can move ENet's
// clock; it starts at zero, so ENet's time starts at the monotonic clock's own value.
static enet_uint32 time_base;

int enet_initialize(void)
{
	return 0;
}

void enet_deinitialize(void)
{
}

static enet_uint32 monotonic_ms(void)
{
	// g_get_monotonic_time gives microseconds; dividing by 1000 gives milliseconds, which the cast
	// cuts to 32 bits so the value wraps around.
	return (enet_uint32)(g_get_monotonic_time() / 1000);
}

enet_uint32 enet_time_get(void)
{
	// Unsigned subtraction: for example, a clock of 5000 ms and a base of 4000 give 1000, and the
	// difference stays right when the 32-bit clock wraps.
	return monotonic_ms() - time_base;
}

void enet_time_set(enet_uint32 new_time)
{
	// Chosen so that the next enet_time_get returns new_time: a clock of 9000 ms and a new_time of
	// 100 give a base of 8900, and 9000 - 8900 = 100.
	time_base = monotonic_ms() - new_time;
}

enet_uint32 enet_host_random_seed(void)
{
	// The low 32 bits of the microsecond clock, so hosts created at different moments get
	// different seeds.
	return (enet_uint32)g_get_monotonic_time();
}

static GSocketAddress *to_gaddress(const ENetAddress *address)
{
	const struct sockaddr *native = (const struct sockaddr *)&address->address;
	// A zero length, for a family the helper does not size, gives NULL; enet_socket_bind reports
	// that as an unknown address family.
	socklen_t length = sockaddr_native_length(native);
	return length ? g_socket_address_new_from_native((gpointer)native, length) : NULL;
}

static void from_gaddress(GSocketAddress *gaddress, ENetAddress *address)
{
	// Cleared first, so a failed conversion leaves addressLength at 0 and no stale bytes.
	memset(address, 0, sizeof(*address));
	if (g_socket_address_to_native(gaddress, &address->address, sizeof(address->address), NULL))
		address->addressLength = (enet_uint32)g_socket_address_get_native_size(gaddress);
}

int enet_address_set_host(ENetAddress *address, const char *name)
{
	struct addrinfo hints;
	memset(&hints, 0, sizeof(hints));
	// With AF_UNSPEC and AI_ADDRCONFIG, only families configured on this machine come back; the
	// loop below takes the first IPv4 or IPv6 entry that fits, in resolver order.
	hints.ai_flags = AI_ADDRCONFIG;
	hints.ai_family = AF_UNSPEC;
	struct addrinfo *result = NULL;
	if (getaddrinfo(name, NULL, &hints, &result) != 0)
		return -1;
	int status = -1;
	for (struct addrinfo *entry = result; entry; entry = entry->ai_next) {
		if ((entry->ai_family == AF_INET || entry->ai_family == AF_INET6) &&
		    entry->ai_addrlen <= sizeof(address->address)) {
			// Zeroing before the copy leaves the tail of the storage empty when a shorter
			// sockaddr_in is copied.
			memset(address, 0, sizeof(*address));
			memcpy(&address->address, entry->ai_addr, entry->ai_addrlen);
			address->addressLength = entry->ai_addrlen;
			status = 0;
			break;
		}
	}
	freeaddrinfo(result);
	return status;
}

int enet_address_set_port(ENetAddress *address, enet_uint16 port)
{
	struct sockaddr *native = (struct sockaddr *)&address->address;
	// The port field's position depends on the family, so enet_address_set_host must run first; a
	// zeroed address gives -1 here.
	if (native->sa_family != AF_INET && native->sa_family != AF_INET6)
		return -1;
	sockaddr_set_port(native, port);
	return 0;
}

int enet_address_equal(const ENetAddress *a, const ENetAddress *b)
{
	const struct sockaddr *x = (const struct sockaddr *)&a->address;
	const struct sockaddr *y = (const struct sockaddr *)&b->address;
	// Only family, port and address bytes are compared; an IPv4 address never equals its
	// IPv4-mapped IPv6 form, because the families differ.
	if (x->sa_family != y->sa_family)
		return 0;
	if (x->sa_family == AF_INET) {
		const struct sockaddr_in *p = (const struct sockaddr_in *)x;
		const struct sockaddr_in *q = (const struct sockaddr_in *)y;
		return p->sin_port == q->sin_port && p->sin_addr.s_addr == q->sin_addr.s_addr;
	}
	if (x->sa_family == AF_INET6) {
		const struct sockaddr_in6 *p = (const struct sockaddr_in6 *)x;
		const struct sockaddr_in6 *q = (const struct sockaddr_in6 *)y;
		return p->sin6_port == q->sin6_port &&
		       memcmp(&p->sin6_addr, &q->sin6_addr, sizeof(p->sin6_addr)) == 0;
	}
	// Any other family, a zeroed address included, compares unequal even to itself.
	return 0;
}

static int name_of(const ENetAddress *address, char *name, size_t length, int flags)
{
	const struct sockaddr *native = (const struct sockaddr *)&address->address;
	socklen_t native_length = sockaddr_native_length(native);
	// Returns -1 for an address of unknown family, or when getnameinfo fails, for example because
	// `name` is too small.
	if (!native_length ||
	    getnameinfo(native, native_length, name, (socklen_t)length, NULL, 0, flags) != 0)
		return -1;
	return 0;
}

int enet_address_get_host_ip(const ENetAddress *address, char *name, size_t length)
{
	// NI_NUMERICHOST gives the address as numeric text, with no name lookup.
	return name_of(address, name, length, NI_NUMERICHOST);
}

int enet_address_get_host(const ENetAddress *address, char *name, size_t length)
{
	// Without flags getnameinfo may do a reverse lookup, which can block, and it falls back to
	// numeric text when no name is found.
	return name_of(address, name, length, 0);
}

ENetSocket enet_socket_create(int family, ENetSocketType type)
{
	// Any family other than AF_INET6 gets an IPv4 socket.
	GSocket *socket = g_socket_new(family == AF_INET6 ? G_SOCKET_FAMILY_IPV6
							  : G_SOCKET_FAMILY_IPV4,
				       type == ENET_SOCKET_TYPE_STREAM ? G_SOCKET_TYPE_STREAM
								       : G_SOCKET_TYPE_DATAGRAM,
				       G_SOCKET_PROTOCOL_DEFAULT, NULL);
	if (!socket)
		return ENET_SOCKET_NULL;
	// Non-blocking: send and receive also pass MSG_DONTWAIT, and waiting happens only in
	// enet_socket_wait.
	g_socket_set_blocking(socket, FALSE);
	// Set before any bind, since the option only affects later binds; a failure here is ignored.
	g_socket_set_option(socket, SOL_SOCKET, SO_REUSEADDR, 1, NULL);
	return socket;
}

int enet_socket_bind(ENetSocket socket, const ENetAddress *address)
{
	GSocketAddress *gaddress = to_gaddress(address);
	GError *error = NULL;
	// A NULL gaddress short-circuits the bind, leaving error NULL, so the log below falls back to
	// the address-family text.
	gboolean bound = gaddress && g_socket_bind(socket, gaddress, TRUE, &error);
	g_clear_object(&gaddress);
	if (!bound) {
		blog(LOG_WARNING, "enet bind fail %s", error ? error->message : "unknown address family");
		g_clear_error(&error);
		return -1;
	}
	return 0;
}

int enet_socket_get_address(ENetSocket socket, ENetAddress *address)
{
	GSocketAddress *local = g_socket_get_local_address(socket, NULL);
	if (!local)
		return -1;
	from_gaddress(local, address);
	g_object_unref(local);
	return 0;
}

int enet_socket_listen(ENetSocket socket, int backlog)
{
	return -1;
}

ENetSocket enet_socket_accept(ENetSocket socket, ENetAddress *address)
{
	return ENET_SOCKET_NULL;
}

int enet_socket_connect(ENetSocket socket, const ENetAddress *address)
{
	return -1;
}

int enet_socket_set_option(ENetSocket socket, ENetSocketOption option, int value)
{
	/* ENet's buffer sizes and flags are not applied: the module chose them. */
	return 0;
}

int enet_socket_shutdown(ENetSocket socket, ENetSocketShutdown how)
{
	// Both directions are shut; a failure is ignored and 0 is always returned.
	if (socket)
		g_socket_shutdown(socket, TRUE, TRUE, NULL);
	return 0;
}

void enet_socket_destroy(ENetSocket socket)
{
	if (socket)
		g_object_unref(socket);
}

int enet_socket_send(ENetSocket socket, const ENetAddress *address, const ENetBuffer *buffers,
		     size_t count)
{
	if (!socket)
		return 0;
	/* Send on the GSocket's descriptor to the peer's own native address:
	 * no GLib address object, conversion or error object per datagram. */
	struct msghdr message;
	memset(&message, 0, sizeof(message));
	if (address) {
		socklen_t length =
			sockaddr_native_length((const struct sockaddr *)&address->address);
		if (!length) {
			blog(LOG_WARNING, "enet send fail %s", "unknown address family");
			return -1;
		}
		message.msg_name = (void *)&address->address;
		message.msg_namelen = length;
	}
	struct iovec vectors[ENET_BUFFER_MAXIMUM];
	// Buffers past ENET_BUFFER_MAXIMUM are left out, so the loop stays inside `vectors`.
	if (count > ENET_BUFFER_MAXIMUM)
		count = ENET_BUFFER_MAXIMUM;
	for (size_t i = 0; i < count; i++) {
		vectors[i].iov_base = buffers[i].data;
		vectors[i].iov_len = buffers[i].dataLength;
	}
	message.msg_iov = vectors;
	message.msg_iovlen = count;
	// MSG_NOSIGNAL keeps a failed send from raising SIGPIPE; without an address, msg_name stays
	// NULL and the socket's connected peer is used.
	ssize_t sent = sendmsg(g_socket_get_fd(socket), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
	if (sent < 0) {
		int last_error = errno;
		// A full send buffer or an interrupted call returns 0 (nothing sent), not an error.
		if (last_error == EAGAIN || last_error == EWOULDBLOCK || last_error == EINTR)
			return 0;
		blog(LOG_WARNING, "enet send fail %s", g_strerror(last_error));
		return -1;
	}
	return (int)sent;
}

int enet_socket_receive(ENetSocket socket, ENetAddress *address, ENetBuffer *buffers,
			size_t count)
{
	if (!socket)
		return 0;
	/* Read on the GSocket's descriptor without GLib's per-datagram address
	 * object and would-block error: ENet reads until nothing is left. */
	struct iovec vectors[ENET_BUFFER_MAXIMUM];
	if (count > ENET_BUFFER_MAXIMUM)
		count = ENET_BUFFER_MAXIMUM;
	for (size_t i = 0; i < count; i++) {
		vectors[i].iov_base = buffers[i].data;
		vectors[i].iov_len = buffers[i].dataLength;
	}
	struct sockaddr_storage sender;
	struct msghdr message;
	memset(&message, 0, sizeof(message));
	message.msg_name = &sender;
	// On input the room available; recvmsg sets it to the sender's real size, for example 16 for
	// IPv4 and 28 for IPv6.
	message.msg_namelen = sizeof(sender);
	message.msg_iov = vectors;
	message.msg_iovlen = count;
	ssize_t received = recvmsg(g_socket_get_fd(socket), &message, MSG_DONTWAIT);
	if (received < 0) {
		int last_error = errno;
		if (last_error == EAGAIN || last_error == EWOULDBLOCK || last_error == EINTR)
			return 0;
		blog(LOG_WARNING, "enet receive fail %s %d", g_strerror(last_error), last_error);
		return -1;
	}
	if (address) {
		memset(address, 0, sizeof(*address));
		// A sender address that is empty or too large leaves `address` zeroed, and the datagram is
		// still returned.
		if (message.msg_namelen > 0 && message.msg_namelen <= sizeof(address->address)) {
			memcpy(&address->address, &sender, message.msg_namelen);
			address->addressLength = message.msg_namelen;
		} else {
			blog(LOG_WARNING, "enet receive fail 1 %s", "sender address of unknown size");
		}
	}
	/* A datagram larger than ENet's buffer is no ENet datagram: drop it
	 * rather than parse its first part. */
	if (message.msg_flags & MSG_TRUNC)
		return 0;
	return (int)received;
}

int enet_socket_wait(ENetSocket socket, enet_uint32 *condition, enet_uint32 timeout)
{
	short wanted = 0;
	if (*condition & ENET_SOCKET_WAIT_SEND)
		wanted |= POLLOUT;
	if (*condition & ENET_SOCKET_WAIT_RECEIVE)
		wanted |= POLLIN;
	// The request is kept because *condition is cleared first: a NULL socket, a failure or a
	// timeout reports no condition.
	enet_uint32 asked = *condition;
	*condition = ENET_SOCKET_WAIT_NONE;
	if (!socket)
		return -1;

	/* poll on the descriptor: an idle wait allocates nothing. Both asked
	 * conditions are reported when the socket became ready. */
	struct pollfd entry = {g_socket_get_fd(socket), wanted, 0};
	// poll takes an int, and a negative value would wait without end, so larger timeouts are
	// clamped to INT_MAX.
	int timeout_ms = timeout > INT_MAX ? INT_MAX : (int)timeout;
	int ready = poll(&entry, 1, timeout_ms);
	if (ready < 0)
		return errno == EINTR ? 0 : -1;
	if (ready > 0)
		*condition = asked;
	return 0;
}

int enet_socketset_select(ENetSocket max_socket, ENetSocketSet *read_set,
			  ENetSocketSet *write_set, enet_uint32 timeout)
{
	return -1;
}
