/* One loopback workload for both ENet builds: a client sends reliable
 * messages of one size to a server on 127.0.0.1, both hosts serviced in this
 * thread; the result is messages per second. Compiled against our patched
 * ENet (TOLVA_PATCHED_ENET) and against Debian's stock ENet. */
#pragma once

#include <enet/enet.h>

#include <chrono>
#include <cstring>
#include <string>
#include <sys/socket.h>

struct enet_workload_result {
	double rate;	     /* messages per second */
	unsigned datagrams; /* sent by the client */
};

/* mtu 0 keeps the build's own host MTU. */
inline enet_workload_result enet_workload_run(size_t size, int count, unsigned mtu)
{
	ENetAddress address;
	memset(&address, 0, sizeof(address));
	enet_address_set_host(&address, "127.0.0.1");
#ifdef TOLVA_PATCHED_ENET
	enet_address_set_port(&address, 0);
	ENetHost *server = enet_host_create(AF_INET, &address, 1, 2, 0, 0);
	enet_socket_get_address(server->socket, &address);
	ENetHost *client = enet_host_create(AF_INET, nullptr, 1, 2, 0, 0);
	if (mtu && client && server)
		client->mtu = server->mtu = client->peers[0].mtu = mtu;
#else
	address.port = 0;
	ENetHost *server = enet_host_create(&address, 1, 2, 0, 0);
	enet_socket_get_address(server->socket, &address);
	ENetHost *client = enet_host_create(nullptr, 1, 2, 0, 0);
#endif
	if (!server || !client)
		return {-1, 0};
	ENetPeer *peer = enet_host_connect(client, &address, 2, 3);
	ENetEvent event;
	bool connected = false;
	for (int i = 0; i < 1000 && !connected; i++) {
		enet_host_service(server, &event, 1);
		connected = enet_host_service(client, &event, 1) > 0 &&
			    event.type == ENET_EVENT_TYPE_CONNECT;
	}
	if (!connected)
		return {-1, 0};

	std::string message(size, 'b');
	int sent = 0, received = 0;
	auto start = std::chrono::steady_clock::now();
	auto deadline = start + std::chrono::seconds(20);
	while (received < count && std::chrono::steady_clock::now() < deadline) {
		while (sent < count && sent - received < 64) {
			enet_peer_send(peer, 0,
				       enet_packet_create(message.data(), message.size(),
							  ENET_PACKET_FLAG_RELIABLE));
			sent++;
		}
		while (enet_host_service(client, &event, 0) > 0) {
		}
		while (enet_host_service(server, &event, 0) > 0)
			if (event.type == ENET_EVENT_TYPE_RECEIVE) {
				received++;
				enet_packet_destroy(event.packet);
			}
	}
	double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	unsigned datagrams = client->totalSentPackets;
	enet_host_destroy(client);
	enet_host_destroy(server);
	return {received / seconds, datagrams};
}
