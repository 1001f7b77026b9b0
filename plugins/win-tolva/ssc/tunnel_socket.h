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
/* For the server thread that receives on the slot's socket: a new
 * reference, as tunnel_socket_get gives, held until tunnel_socket_give_back.
 * Meanwhile a close of the slot empties it at once but leaves this socket
 * open, so the server never receives on a closed descriptor. */
struct _GSocket *tunnel_socket_take(int slot);
/* True once the slot was closed since the server took socket (its call is
 * over): the server stops receiving on it and gives it back. */
bool tunnel_socket_ended(int slot, struct _GSocket *socket);
/* The server no longer receives on socket (its session is over): the slot is
 * closed when it still holds it; when the slot was closed meanwhile and owned
 * it, the socket is shut down and closed now. A newer socket in the slot
 * stays. The caller then drops its reference. */
void tunnel_socket_give_back(int slot, struct _GSocket *socket);
bool tunnel_socket_is_ready(int slot);
/* Copies the 128-byte peer address of a slot holding a socket. */
bool tunnel_socket_get_peer_address(int slot, struct sockaddr_storage *out);
/* Empties the slot; a socket it owns is shut down and closed, by its server
 * when one receives on it (see tunnel_socket_take). */
void tunnel_socket_close(int slot);
void tunnel_socket_close_all(void);

/* Keeps a copy of text (the SIP client's local SDP); 0. */
int sip_reply_post(const char *text);
void sip_reply_init(void);

/* For a caller ("user@host") calling again: 1 when the slot (1 to 6) holds
 * somebody else's socket; 0 when it holds none, or held the caller's own,
 * which is then shut down and closed (by its server, when one receives on
 * it: see tunnel_socket_take). */
int tunnel_socket_close_if_owner(int slot, const char *client_id);
