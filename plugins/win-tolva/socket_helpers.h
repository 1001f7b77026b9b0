/* UDP sockets on GIO. Would-block counts as 0 bytes, not as an error. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

struct _GSocket;
struct _GError;

/* Raises the send buffer to at least size; errors are ignored. */
void socket_ensure_sndbuf(struct _GSocket *socket, int size);
/* A non-blocking UDP socket of the family (IPv6 when family is AF_INET6,
 * else IPv4). With port_out it is bound to the any-address on a free port,
 * stored in port_out. NULL when it cannot be created or bound. */
struct _GSocket *udp_socket_new(int family, int receive_buffer, uint16_t *port_out);
/* Reads and drops every pending datagram. */
void udp_socket_drain(struct _GSocket *socket);
/* Drains, then drops the reference. */
void udp_socket_release(struct _GSocket *socket);
/* 0 when the socket has no local address or its family is unknown. */
uint16_t socket_get_local_port(struct _GSocket *socket);
/* One datagram: its length, 0 on would-block, -1 on error. The sender goes
 * to from (128 bytes, native form) when known. */
int udp_receive_from(struct _GSocket *socket, void *buffer, size_t size,
		     struct sockaddr_storage *from);
/* One datagram to the native address: bytes sent, 0 on would-block, -1. */
int udp_send_to(struct _GSocket *socket, const void *bytes, size_t length,
		const struct sockaddr *to);
/* The count of a GIO read or write: count itself, 0 for would-block, or -1
 * after logging error->message at warning with warning_format (one %s).
 * Frees the error. */
int socket_io_result(long count, struct _GError *error, const char *warning_format);
/* Waits up to timeout_ms for the GLib condition; always 0. */
int socket_wait_condition(struct _GSocket *socket, int condition, int timeout_ms);
