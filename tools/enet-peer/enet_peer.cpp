/* tolva-enet-peer: a scriptable ENet client on the stock library.
 *
 *   tolva-enet-peer --host ADDRESS --port PORT [--bind ADDRESS] [--fd N]
 *
 * --fd N: the client sends and receives on the UDP socket N it was given (a
 * path that another program set up, such as an ICE-negotiated one).
 *
 * Reads one command a line from standard input and answers one line each:
 *   connect P TYPE [MS]       -> connected P | failed P
 *   send P CHANNEL TEXT       -> sent P       (TEXT may hold \r \n \\ \xHH)
 *   sendfill P CHANNEL COUNT  -> sent P       (COUNT bytes of 'x')
 *   recv P MS                 -> recv P CHANNEL LENGTH TEXT | disconnected P DATA | timeout P
 *   disconnect P DATA [MS]    -> disconnected P | timeout P
 *   idle MS                   -> idled        (keeps the host serviced)
 *   pause MS                  -> paused       (sends and answers nothing)
 *   info P                    -> info P mtu=N state=N
 *   forward P VPORT APORT     -> forwarding P
 *   quit
 * P is a peer number from 0 to 15; events of other peers wait in a queue.
 * After forward, the peer's interleaved frames ('$', channel 0 or 2, u16
 * big-endian length, packet) no longer queue: each packet goes as one UDP
 * datagram to 127.0.0.1:VPORT (channel 0) or :APORT (channel 2), as a
 * player hands its media to the decoder; ports 0 0 stop forwarding. */
#include "peer_text.h"

#include <enet/enet.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

const int peer_max = 16;

struct received {
	bool disconnected;
	unsigned channel;
	unsigned data;
	std::string bytes;
};

ENetHost *client;
ENetAddress server;
ENetPeer *peers[peer_max];
std::deque<received> queues[peer_max];
bool connected[peer_max];
/* Interleaved media of a peer goes to these loopback UDP ports (0: queue). */
unsigned short forward_ports[peer_max][2];
int forward_fd = -1;

long long now_ms()
{
	using namespace std::chrono;
	return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int index_of(ENetPeer *peer)
{
	for (int i = 0; i < peer_max; i++)
		if (peers[i] == peer)
			return i;
	return -1;
}

/* Sends an interleaved frame of peer i to its forward port; false when the
 * message is not one to forward. */
bool forward_frame(int i, const enet_uint8 *data, size_t length)
{
	if (length < 4 || data[0] != '$' || (data[1] != 0 && data[1] != 2))
		return false;
	unsigned short port = forward_ports[i][data[1] / 2];
	if (!port)
		return false;
	size_t n = (size_t)data[2] << 8 | data[3];
	if (n > length - 4)
		n = length - 4;
	sockaddr_in to = {};
	to.sin_family = AF_INET;
	to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	to.sin_port = htons(port);
	sendto(forward_fd, data + 4, n, 0, (sockaddr *)&to, sizeof(to));
	return true;
}

/* Services the host for at most ms, queueing what arrives; stops early when
 * done() says so. */
template<typename Done> void service(int ms, Done done)
{
	long long end = now_ms() + ms;
	for (;;) {
		if (done())
			return;
		long long left = end - now_ms();
		if (left < 0)
			return;
		ENetEvent event;
		int r = enet_host_service(client, &event, left > 10 ? 10 : (enet_uint32)left);
		if (r <= 0)
			continue;
		int i = index_of(event.peer);
		if (event.type == ENET_EVENT_TYPE_CONNECT && i >= 0) {
			connected[i] = true;
		} else if (event.type == ENET_EVENT_TYPE_DISCONNECT && i >= 0) {
			connected[i] = false;
			peers[i] = nullptr;
			queues[i].push_back({true, 0, event.data, ""});
		} else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
			if (i >= 0 && !forward_frame(i, event.packet->data, event.packet->dataLength))
				queues[i].push_back({false, event.channelID, 0,
						     std::string((char *)event.packet->data,
								 event.packet->dataLength)});
			enet_packet_destroy(event.packet);
		}
	}
}

void answer(const std::string &line)
{
	std::cout << line << std::endl;
}

bool valid_peer(int p)
{
	return p >= 0 && p < peer_max;
}

void send_bytes(int p, int channel, const std::string &bytes)
{
	if (!peers[p]) {
		answer("failed " + std::to_string(p));
		return;
	}
	ENetPacket *packet =
		enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
	if (enet_peer_send(peers[p], (enet_uint8)channel, packet) < 0) {
		enet_packet_destroy(packet);
		answer("failed " + std::to_string(p));
		return;
	}
	enet_host_flush(client);
	answer("sent " + std::to_string(p));
}

void run_command(const std::string &line)
{
	std::istringstream in(line);
	std::string verb;
	in >> verb;
	int p = -1;
	if (verb == "connect") {
		unsigned type = 0;
		int ms = 3000;
		in >> p >> type;
		if (!(in >> ms))
			ms = 3000;
		if (!valid_peer(p) || peers[p]) {
			answer("failed " + std::to_string(p));
			return;
		}
		queues[p].clear();
		forward_ports[p][0] = forward_ports[p][1] = 0;
		peers[p] = enet_host_connect(client, &server, 2, type);
		service(ms, [&] { return connected[p] || !peers[p]; });
		answer((connected[p] ? "connected " : "failed ") + std::to_string(p));
		if (!connected[p] && peers[p]) {
			enet_peer_reset(peers[p]);
			peers[p] = nullptr;
		}
	} else if (verb == "send" || verb == "sendfill") {
		int channel = 0;
		in >> p >> channel;
		if (!valid_peer(p)) {
			answer("failed " + std::to_string(p));
			return;
		}
		std::string bytes;
		if (verb == "sendfill") {
			size_t count = 0;
			in >> count;
			bytes.assign(count, 'x');
		} else {
			std::string rest;
			std::getline(in, rest);
			if (!rest.empty() && rest[0] == ' ')
				rest.erase(0, 1);
			bytes = peer_text_unescape(rest);
		}
		send_bytes(p, channel, bytes);
	} else if (verb == "recv") {
		int ms = 0;
		in >> p >> ms;
		if (!valid_peer(p)) {
			answer("timeout " + std::to_string(p));
			return;
		}
		service(ms, [&] { return !queues[p].empty(); });
		if (queues[p].empty()) {
			answer("timeout " + std::to_string(p));
			return;
		}
		received r = queues[p].front();
		queues[p].pop_front();
		if (r.disconnected)
			answer("disconnected " + std::to_string(p) + " " + std::to_string(r.data));
		else
			answer("recv " + std::to_string(p) + " " + std::to_string(r.channel) + " " +
			       std::to_string(r.bytes.size()) + " " + peer_text_escape(r.bytes));
	} else if (verb == "disconnect") {
		unsigned data = 0;
		int ms = 3000;
		in >> p >> data;
		if (!(in >> ms))
			ms = 3000;
		if (!valid_peer(p) || !peers[p]) {
			answer("timeout " + std::to_string(p));
			return;
		}
		enet_peer_disconnect(peers[p], data);
		service(ms, [&] { return !peers[p]; });
		if (peers[p]) {
			enet_peer_reset(peers[p]);
			peers[p] = nullptr;
			answer("timeout " + std::to_string(p));
			return;
		}
		queues[p].clear();
		answer("disconnected " + std::to_string(p));
	} else if (verb == "idle") {
		int ms = 0;
		in >> ms;
		service(ms, [] { return false; });
		answer("idled");
	} else if (verb == "pause") {
		int ms = 0;
		in >> ms;
		std::this_thread::sleep_for(std::chrono::milliseconds(ms));
		answer("paused");
	} else if (verb == "info") {
		in >> p;
		if (!valid_peer(p) || !peers[p]) {
			answer("failed " + std::to_string(p));
			return;
		}
		answer("info " + std::to_string(p) + " mtu=" + std::to_string(peers[p]->mtu) +
		       " state=" + std::to_string(peers[p]->state));
	} else if (verb == "forward") {
		unsigned video = 0, audio = 0;
		in >> p >> video >> audio;
		if (!valid_peer(p) || video > 65535 || audio > 65535 ||
		    (forward_fd < 0 && (forward_fd = socket(AF_INET, SOCK_DGRAM, 0)) < 0)) {
			answer("failed " + std::to_string(p));
			return;
		}
		forward_ports[p][0] = (unsigned short)video;
		forward_ports[p][1] = (unsigned short)audio;
		answer("forwarding " + std::to_string(p));
	} else {
		answer("unknown " + verb);
	}
}

} // namespace

int main(int argc, char **argv)
{
	const char *host = "127.0.0.1";
	const char *bind_to = nullptr;
	int port = 47990;
	int given_fd = -1;
	for (int i = 1; i + 1 < argc; i += 2) {
		std::string option = argv[i];
		if (option == "--host")
			host = argv[i + 1];
		else if (option == "--port")
			port = atoi(argv[i + 1]);
		else if (option == "--bind")
			bind_to = argv[i + 1];
		else if (option == "--fd")
			given_fd = atoi(argv[i + 1]);
	}
	if (enet_initialize() != 0)
		return 1;
	if (enet_address_set_host(&server, host) != 0) {
		fprintf(stderr, "unknown host %s\n", host);
		return 1;
	}
	server.port = (enet_uint16)port;
	ENetAddress local;
	if (bind_to) {
		enet_address_set_host(&local, bind_to);
		local.port = 0;
	}
	client = enet_host_create(bind_to ? &local : nullptr, peer_max, 2, 0, 0);
	if (!client) {
		fprintf(stderr, "cannot create the ENet host\n");
		return 1;
	}
	if (given_fd >= 0) {
		enet_socket_destroy(client->socket);
		client->socket = given_fd;
		enet_socket_set_option(client->socket, ENET_SOCKOPT_NONBLOCK, 1);
	}
	std::string line;
	while (std::getline(std::cin, line)) {
		if (line == "quit")
			break;
		if (!line.empty())
			run_command(line);
		/* Acknowledgements queued by the last command leave now, not at the
		 * next command. */
		enet_host_flush(client);
	}
	for (ENetPeer *&peer : peers)
		if (peer)
			enet_peer_disconnect_now(peer, 0);
	enet_host_flush(client);
	enet_host_destroy(client);
	if (forward_fd >= 0)
		close(forward_fd);
	enet_deinitialize();
	return 0;
}
