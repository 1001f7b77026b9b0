/* One loopback workload for both ENet builds: a client sends messages of one
 * size to a server on 127.0.0.1, both hosts at the same MTU and serviced in
 * this thread, after a warm-up run. Results: messages a second, the thread's
 * CPU time a message, and the datagrams the client sent. Compiled against our
 * patched ENet (TOLVA_PATCHED_ENET) and against Debian's stock ENet. */
#pragma once

#include <enet/enet.h>
#ifdef TOLVA_PATCHED_ENET
#include <gio/gio.h>
#endif

#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <string>

struct enet_workload_result {
	double rate;	     /* messages a second, delivered */
	double cpu_us;	     /* thread CPU (user + system) a delivered message */
	unsigned datagrams; /* sent by the client */
	double delivered;    /* share of messages delivered */
};

/* The loads both programs run, in this order. */
struct enet_workload_load {
	size_t size;
	int count;
	bool reliable;
};
static const enet_workload_load enet_workload_loads[] = {
	{1024, 40000, true}, {65536, 2000, true}, {1024, 40000, false}, {65536, 2000, false}};
static const unsigned enet_workload_mtu = 900;

inline double enet_workload_thread_cpu(void)
{
	struct rusage usage;
	getrusage(RUSAGE_THREAD, &usage);
	return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
	       (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

inline enet_workload_result enet_workload_once(const enet_workload_load &load)
{
	ENetAddress address;
	memset(&address, 0, sizeof(address));
	enet_address_set_host(&address, "127.0.0.1");
#ifdef TOLVA_PATCHED_ENET
	enet_address_set_port(&address, 0);
	ENetHost *server = enet_host_create(AF_INET, &address, 1, 2, 0, 0);
	if (server)
		enet_socket_get_address(server->socket, &address);
	ENetHost *client = enet_host_create(AF_INET, nullptr, 1, 2, 0, 0);
	/* Stock ENet sizes its socket buffers; our layer leaves that to the
	 * module. The same sizes here. */
	for (ENetHost *host : {server, client})
		for (int option : {SO_RCVBUF, SO_SNDBUF})
			if (host) {
				int size = ENET_HOST_RECEIVE_BUFFER_SIZE;
				setsockopt(g_socket_get_fd(host->socket), SOL_SOCKET, option, &size,
					   sizeof(size));
			}
#else
	address.port = 0;
	ENetHost *server = enet_host_create(&address, 1, 2, 0, 0);
	if (server)
		enet_socket_get_address(server->socket, &address);
	ENetHost *client = enet_host_create(nullptr, 1, 2, 0, 0);
#endif
	if (!server || !client)
		return {-1, 0, 0, 0};
	/* The same MTU on both sides and in both builds: the same datagrams. */
	client->mtu = server->mtu = enet_workload_mtu;
	client->peers[0].mtu = server->peers[0].mtu = enet_workload_mtu;
	ENetPeer *peer = enet_host_connect(client, &address, 2, 3);
	ENetEvent event;
	bool connected = false;
	for (int i = 0; i < 1000 && !connected; i++) {
		enet_host_service(server, &event, 1);
		connected = enet_host_service(client, &event, 1) > 0 &&
			    event.type == ENET_EVENT_TYPE_CONNECT;
	}
	if (!connected || peer->mtu != enet_workload_mtu)
		return {-1, 0, 0, 0};

	/* Reliable: up to 64 messages in flight. Unreliable: rounds of at most
	 * 32 KiB (or one message), each sent and then read, small enough for the
	 * default receive buffer; what a round did not deliver is lost. */
	const uint32_t flags = load.reliable ? ENET_PACKET_FLAG_RELIABLE
					     : ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT;
	const int window = load.reliable ? 64 : (int)(32768 / load.size > 1 ? 32768 / load.size : 1);
	std::string message(load.size, 'b');
	int sent = 0, received = 0, settled = 0;
	double cpu_start = enet_workload_thread_cpu();
	auto start = std::chrono::steady_clock::now();
	auto deadline = start + std::chrono::seconds(30);
	while (settled < load.count && std::chrono::steady_clock::now() < deadline) {
		while (sent < load.count && sent - settled < window) {
			enet_peer_send(peer, 0,
				       enet_packet_create(message.data(), message.size(), flags));
			sent++;
		}
		while (enet_host_service(client, &event, 0) > 0) {
		}
		while (enet_host_service(server, &event, 0) > 0)
			if (event.type == ENET_EVENT_TYPE_RECEIVE) {
				received++;
				enet_packet_destroy(event.packet);
			}
		settled = load.reliable ? received : sent;
	}
	double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	double cpu = enet_workload_thread_cpu() - cpu_start;
	unsigned datagrams = client->totalSentPackets;
	enet_host_destroy(client);
	enet_host_destroy(server);
	if (!received)
		return {-1, 0, datagrams, 0};
	return {received / seconds, cpu * 1e6 / received, datagrams, (double)received / load.count};
}

/* A warm-up run of a tenth of the load, then the measured run. */
inline enet_workload_result enet_workload_run(const enet_workload_load &load)
{
	enet_workload_load warm_up = load;
	warm_up.count = load.count / 10;
	enet_workload_once(warm_up);
	return enet_workload_once(load);
}
