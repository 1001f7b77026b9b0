// A player reaching the module through a tunnel slot, as a call's socket does
// once the SIP client hands it over: a loopback TCP pair whose host end goes
// to the slot through the module's tunnel_socket_set.
#pragma once

#include "e2e_host.h"

#include <gio/gio.h>
#include <sys/socket.h>

typedef bool (*tunnel_socket_set_fn)(int, GSocket *, const sockaddr *, bool, const char *);

// The player's end, or -1 when the pair or the slot failed.
inline int tunnel_player_end(tunnel_socket_set_fn set, int slot, const char *name)
{
	int player_end = -1, host_end = -1;
	if (!tcp_pair(&player_end, &host_end))
		return -1;
	sockaddr_storage peer = {};
	socklen_t len = sizeof(peer);
	GSocket *socket = getpeername(host_end, (sockaddr *)&peer, &len) == 0
				  ? g_socket_new_from_fd(host_end, nullptr)
				  : nullptr;
	bool ok = socket && set(slot, socket, (sockaddr *)&peer, true, name);
	if (socket)
		g_object_unref(socket);
	else
		close(host_end);
	if (!ok) {
		close(player_end);
		return -1;
	}
	return player_end;
}
