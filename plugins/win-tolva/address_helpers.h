/* Native socket addresses (IPv4 and IPv6 in 128-byte buffers) and the
 * host's own address as the routing table sees it. */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/socket.h>

struct _GSocketAddress;

/* The length of the IPv4 or IPv6 address at `address`, 0 for other families. */
socklen_t sockaddr_native_length(const struct sockaddr *address);
/* Host byte order; 0 for other families. */
uint16_t sockaddr_get_port(const struct sockaddr *address);
/* Other families are left alone. */
void sockaddr_set_port(struct sockaddr *address, uint16_t port);
/* Same family and address; ports are not compared. */
bool sockaddr_equal(const struct sockaddr *a, const struct sockaddr *b);
/* 1 for private or local addresses (10/8, 172.16/12, 192.168/16, 127/8,
 * fe80::/10, fc00::/7, ::1), else 0. */
int sockaddr_is_private(const struct sockaddr *address);
/* Numeric IPv4 or IPv6 text only, with port 5060; NULL otherwise. */
struct _GSocketAddress *sockaddr_from_host(const char *text);
/* Numeric text without port (g_free it); NULL for other families. */
char *sockaddr_to_string(struct _GSocketAddress *address);
/* The same for a native address. */
char *sockaddr_native_to_string(const struct sockaddr *address);

/* The local address the host would use to reach target (a numeric address),
 * or a fixed public address of the family when target is NULL; g_free it. */
char *get_local_ip_for(int family, const char *target);
char *get_local_ip_for_with_connect(int family, const char *target);
/* The local address of the route towards host (a name or a numeric address),
 * for a host without a route to the outside; g_free it, NULL when there is
 * none. */
char *get_local_ip_towards(const char *host);
