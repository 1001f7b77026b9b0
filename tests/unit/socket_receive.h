// Reading a GSocket in tests until what was read is enough.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

// Appends what the socket brings to `into` until `enough` holds (asked
// before each read), waiting up to `polls` times 100 ms for data; stops at
// the socket's end or an error. Gives what `enough` said last.
inline bool receive_until(GSocket *socket, std::string &into, const std::function<bool()> &enough,
			  int polls = 100)
{
	for (int i = 0; i < polls; i++) {
		if (enough())
			return true;
		if (!g_socket_condition_timed_wait(socket, G_IO_IN, 100000, nullptr, nullptr))
			continue;
		char buffer[4096];
		gssize n = g_socket_receive(socket, buffer, sizeof(buffer), nullptr, nullptr);
		if (n <= 0)
			break;
		into.append(buffer, n);
	}
	return enough();
}
