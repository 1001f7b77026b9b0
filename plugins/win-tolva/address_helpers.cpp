/*
 * Converts between native IPv4/IPv6 socket addresses, GIO socket addresses and numeric text, and
 * finds which local address the routing table would pick for a destination. get_local_ip_towards
 * resolves a host, then hands each of its numeric addresses, IPv4 ones first, to
 * get_local_ip_for_with_connect until one gives an answer. That probe connects a UDP socket
 * without sending anything and reads back the local address the kernel bound to it.
 * get_local_ip_for runs the same probe towards a fixed address of the family when no target is
 * given. Each probe that finds a local address also sets or clears NICE_USE_IPV6 through
 * nice_env_set, so the last successful probe decides that variable.
 */
#include "address_helpers.h"

#include "nice_env.h"

#include <gio/gio.h>
#include <obs-module.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>

#include <initializer_list>

/* Routed through the default route; nothing is ever sent to them. */
static const char *const public_ipv4 = "198.51.100.1";
static const char *const public_ipv6 = "2001:db8::1";

socklen_t sockaddr_native_length(const struct sockaddr *address)
{
	switch (address->sa_family) {
	case AF_INET:
		return sizeof(struct sockaddr_in);
	case AF_INET6:
		return sizeof(struct sockaddr_in6);
	default:
		return 0;
	}
}

uint16_t sockaddr_get_port(const struct sockaddr *address)
{
	switch (address->sa_family) {
	case AF_INET:
		return ntohs(((const struct sockaddr_in *)address)->sin_port);
	case AF_INET6:
		return ntohs(((const struct sockaddr_in6 *)address)->sin6_port);
	default:
		return 0;
	}
}

void sockaddr_set_port(struct sockaddr *address, uint16_t port)
{
	if (address->sa_family == AF_INET)
		((struct sockaddr_in *)address)->sin_port = htons(port);
	else if (address->sa_family == AF_INET6)
		((struct sockaddr_in6 *)address)->sin6_port = htons(port);
}

bool sockaddr_equal(const struct sockaddr *a, const struct sockaddr *b)
{
	if (a->sa_family != b->sa_family) {
		blog(LOG_DEBUG, "address mismatch family ");
		return false;
	}
	if (a->sa_family == AF_INET) {
		const struct in_addr *x = &((const struct sockaddr_in *)a)->sin_addr;
		const struct in_addr *y = &((const struct sockaddr_in *)b)->sin_addr;
		if (x->s_addr == y->s_addr)
			return true;
		char text[INET_ADDRSTRLEN];
		// The two log lines share `text`, which is safe because each blog call formats it before
		// the next inet_ntop overwrites it.
		blog(LOG_DEBUG, "address mismatch 1 %s ", inet_ntop(AF_INET, x, text, sizeof(text)));
		blog(LOG_DEBUG, "address mismatch 2 %s ", inet_ntop(AF_INET, y, text, sizeof(text)));
		return false;
	}
	if (a->sa_family == AF_INET6) {
		if (memcmp(&((const struct sockaddr_in6 *)a)->sin6_addr,
			   &((const struct sockaddr_in6 *)b)->sin6_addr, 16) == 0)
			return true;
		blog(LOG_DEBUG, "address mismatch ipv6 ");
		return false;
	}
	// A family other than IPv4 or IPv6 counts as equal once the families match, since nothing
	// beyond the family is compared for it.
	return true;
}

int sockaddr_is_private(const struct sockaddr *address)
{
	if (address->sa_family == AF_INET) {
		const uint8_t *b = (const uint8_t *)&((const struct sockaddr_in *)address)->sin_addr;
		// The mask keeps the top four bits of the second byte, so 172.16 through 172.31 match (31
		// & 0xf0 == 16) while 172.32 does not (32 & 0xf0 == 32).
		return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
		       (b[0] == 192 && b[1] == 168) || b[0] == 127;
	}
	if (address->sa_family == AF_INET6) {
		const struct in6_addr *a = &((const struct sockaddr_in6 *)address)->sin6_addr;
		const uint8_t *b = a->s6_addr;
		// The first test covers fe80 through febf, which is fe80::/10; a first byte of 0xfc or
		// 0xfd covers fc00::/7.
		return (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || b[0] == 0xfc || b[0] == 0xfd ||
		       IN6_IS_ADDR_LOOPBACK(a);
	}
	return 0;
}

GSocketAddress *sockaddr_from_host(const char *text)
{
	struct addrinfo hints;
	memset(&hints, 0, sizeof(hints));
	hints.ai_flags = AI_NUMERICHOST;
	hints.ai_socktype = SOCK_DGRAM;
	struct addrinfo *result = NULL;
	// AI_NUMERICHOST means no name lookup is done, so a host name gives NULL; the port is always
	// 5060.
	if (!text || getaddrinfo(text, "5060", &hints, &result) != 0 || !result)
		return NULL;
	GSocketAddress *address = NULL;
	// Only the first result is used, which is enough because a numeric host yields a single
	// address.
	if (result->ai_family == AF_INET || result->ai_family == AF_INET6)
		address = g_socket_address_new_from_native(result->ai_addr, result->ai_addrlen);
	freeaddrinfo(result);
	return address;
}

char *sockaddr_to_string(GSocketAddress *address)
{
	if (!address || !G_IS_INET_SOCKET_ADDRESS(address))
		return NULL;
	GInetAddress *inet = g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(address));
	GSocketFamily family = g_inet_address_get_family(inet);
	if (family != G_SOCKET_FAMILY_IPV4 && family != G_SOCKET_FAMILY_IPV6)
		return NULL;
	char text[INET6_ADDRSTRLEN];
	// g_inet_address_to_bytes gives 4 or 16 bytes to match the family, and an INET6_ADDRSTRLEN
	// buffer holds the text of either.
	if (!inet_ntop(family == G_SOCKET_FAMILY_IPV4 ? AF_INET : AF_INET6,
		       g_inet_address_to_bytes(inet), text, sizeof(text)))
		return NULL;
	return g_strdup(text);
}

char *sockaddr_native_to_string(const struct sockaddr *address)
{
	socklen_t length = sockaddr_native_length(address);
	if (!length)
		return NULL;
	// The GIO object only lives long enough to reuse sockaddr_to_string; a NULL result also makes
	// the text NULL.
	GSocketAddress *gaddress = g_socket_address_new_from_native((gpointer)address, length);
	char *text = sockaddr_to_string(gaddress);
	if (gaddress)
		g_object_unref(gaddress);
	return text;
}

char *get_local_ip_for(int family, const char *target)
{
	if (!target)
		target = family == AF_INET6 ? public_ipv6 : public_ipv4;
	return get_local_ip_for_with_connect(family, target);
}

char *get_local_ip_for_with_connect(int family, const char *target)
{
	GError *error = NULL;
	GSocketFamily socket_family = family == AF_INET6 ? G_SOCKET_FAMILY_IPV6 : G_SOCKET_FAMILY_IPV4;
	GSocket *socket = g_socket_new(socket_family, G_SOCKET_TYPE_DATAGRAM,
				       G_SOCKET_PROTOCOL_DEFAULT, &error);
	if (!socket) {
		blog(LOG_WARNING, "get_local_ip_for_with_connect() could not create [%d] socket: %s",
		     family, error->message);
		g_error_free(error);
		return NULL;
	}

	char *result = NULL;
	GSocketAddress *remote = NULL;
	GSocketAddress *local = NULL;
	g_socket_set_blocking(socket, FALSE);
	if (!g_socket_set_option(socket, SOL_SOCKET, SO_REUSEADDR, 1, &error)) {
		blog(LOG_WARNING, "Error in setsockopt: %s", error->message);
		goto done;
	}
	remote = sockaddr_from_host(target);
	if (!remote)
		goto done;
	/* A UDP connect sends nothing; it only chooses the route. */
	if (!g_socket_connect(socket, remote, NULL, &error)) {
		/* No route of the family (a host without a default route, or
		 * without that family's addresses) is the probe's answer, not a
		 * fault. */
		if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE) ||
		    g_error_matches(error, G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE))
			blog(LOG_DEBUG, "no route towards %s: %s", target, error->message);
		else
			blog(LOG_WARNING, "Error in connect: %s", error->message);
		goto done;
	}
	local = g_socket_get_local_address(socket, &error);
	if (!local) {
		blog(LOG_WARNING, "Error in get local addr: %s", error->message);
		goto done;
	}
	// This environment change is shared by the whole process, so the family found by the latest
	// probe wins.
	if (g_socket_address_get_family(local) == G_SOCKET_FAMILY_IPV6)
		nice_env_set("NICE_USE_IPV6", "1");
	else
		nice_env_set("NICE_USE_IPV6", NULL);
	result = sockaddr_to_string(local);

done:
	g_clear_error(&error);
	g_clear_object(&remote);
	g_clear_object(&local);
	// The socket is closed explicitly before its last reference is dropped; every goto above lands
	// here so that each partial result is freed.
	g_socket_close(socket, NULL);
	g_object_unref(socket);
	return result;
}

char *get_local_ip_towards(const char *host)
{
	if (!host || !*host)
		return NULL;
	/* No AI_ADDRCONFIG: on a host with loopback only it would hide the
	 * loopback server's own address. */
	struct addrinfo hints;
	memset(&hints, 0, sizeof(hints));
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = SOCK_DGRAM;
	struct addrinfo *list = NULL;
	if (getaddrinfo(host, NULL, &hints, &list) != 0)
		return NULL;
	/* IPv4 first, as the host's own address is chosen. */
	char *result = NULL;
	// Each family scans the whole list, so IPv4 is tried first whatever order getaddrinfo
	// returned. Once `result` is set the inner loop stops at once, and so does every scan after
	// it.
	for (int family : {AF_INET, AF_INET6})
		for (const struct addrinfo *ai = list; ai && !result; ai = ai->ai_next) {
			if (ai->ai_family != family)
				continue;
			char *text = sockaddr_native_to_string(ai->ai_addr);
			if (text)
				result = get_local_ip_for_with_connect(family, text);
			g_free(text);
		}
	freeaddrinfo(list);
	return result;
}
