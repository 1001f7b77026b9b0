/* A client on our own patched ENet (in the test process), for IPv6 where the
 * stock peer cannot go. */
#pragma once

#include <enet/enet.h>

/* Services the client up to five seconds until an event of the type comes;
 * receive events are handed to on_receive (which must destroy the packet). */
template<typename OnReceive>
inline bool our_enet_wait_for(ENetHost *client, ENetEventType type, OnReceive on_receive)
{
	ENetEvent event;
	for (int i = 0; i < 500; i++) {
		if (enet_host_service(client, &event, 10) <= 0)
			continue;
		if (event.type == ENET_EVENT_TYPE_RECEIVE)
			on_receive(event);
		if (event.type == type)
			return true;
	}
	return false;
}

inline bool our_enet_wait_for(ENetHost *client, ENetEventType type)
{
	return our_enet_wait_for(client, type, [](ENetEvent &event) { enet_packet_destroy(event.packet); });
}

/* Connects to address text and port with the connect data; the peer or NULL. */
inline ENetPeer *our_enet_connect(ENetHost *client, const char *address_text, int port,
				  enet_uint32 data)
{
	ENetAddress address;
	if (enet_address_set_host(&address, address_text) != 0)
		return nullptr;
	enet_address_set_port(&address, (enet_uint16)port);
	ENetPeer *peer = enet_host_connect(client, &address, 2, data);
	if (!peer || !our_enet_wait_for(client, ENET_EVENT_TYPE_CONNECT))
		return nullptr;
	/* The acknowledgement that completes the server's side leaves now. */
	enet_host_flush(client);
	return peer;
}
