/* The seven tunnel slots (0 to 6) that receive ICE-negotiated sockets, the
 * routing of GLib's log into the module's log, and the sip_reply mailbox.
 * Slot 1: first player's main UDP stream, 2: video, 3: audio, 4: the first
 * player's ICE-TCP socket, 5: its passive second socket, 6: second player's
 * main UDP stream; 0 is never filled. */
#pragma once

#include <stdbool.h>
#include <sys/socket.h>

#define TUNNEL_SOCKET_COUNT 7
#define TUNNEL_ADDRESS_SIZE 128

struct _GSocket;

/* Routes GLib logging, empties the slots and the mailbox. The locks are made
 * once per process. */
void tunnel_init(void);
void glib_log_to_blog(const char *domain, int level, const char *message, void *data);

/* Installs socket (a new reference; NULL installs none) with the remote end's
 * native address (as long as its family needs, up to 128 bytes, or NULL) and the caller's SIP identity. owned:
 * closing the slot shuts the socket down and closes it. Wakes the slot's
 * waiters. False, with the slot unchanged, for a slot outside 1 to 6 or a peer
 * address GLib cannot use. */
bool tunnel_socket_set(int slot, struct _GSocket *socket, const struct sockaddr *peer_address,
		       bool owned, const char *client_id);
/* 0 when the slot holds a socket (at once or within seconds), 1 when the
 * time ran out, -1 when woken without a socket. */
int tunnel_socket_wait(int slot, double seconds);
/* A new reference to the slot's socket (g_object_unref it), or NULL. */
struct _GSocket *tunnel_socket_get(int slot);
bool tunnel_socket_is_ready(int slot);
/* Copies the 128-byte peer address of a slot holding a socket. */
bool tunnel_socket_get_peer_address(int slot, struct sockaddr_storage *out);
void tunnel_socket_close(int slot);
void tunnel_socket_close_all(void);

/* Keeps a copy of text (the SIP client's local SDP); 0. */
int sip_reply_post(const char *text);
void sip_reply_init(void);

/* For a caller ("user@host") calling again: 1 when the slot (1 to 6) holds
 * somebody else's socket; 0 when it holds none, or held the caller's own,
 * which is then shut down and closed. */
int tunnel_socket_close_if_owner(int slot, const char *client_id);
