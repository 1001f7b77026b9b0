/* tolva-enet-peer: a scriptable ENet client on the stock library.
 *
 *   tolva-enet-peer --host ADDRESS --port PORT [--bind ADDRESS] [--fd N]
 *                   [--dump FILE.h264]
 *
 * --fd N: the client sends and receives on the UDP socket N it was given (a
 * path that another program set up, such as an ICE-negotiated one).
 * --dump FILE: the video of interleaved frames (channel 0) goes to FILE
 * instead of the queue, as an H.264 elementary stream (Annex B) that ffmpeg
 * and ffplay open, from the first key frame on: each packet loses the host's
 * 20-byte header after its RTP header, and its H.264 payload (single units,
 * STAP-A, FU-A) becomes NAL units with start codes. Each frame is written
 * whole, and is in the file after the command during which it came.
 *
 * Reads one command a line from standard input and answers one line each:
 *   connect P TYPE [MS]       -> connected P | failed P
 *   send P CHANNEL TEXT       -> sent P | failed P  (once it has gone out;
 *                                TEXT may hold \r \n \\ \xHH)
 *   sendfill P CHANNEL COUNT  -> sent P       (COUNT bytes of 'x')
 *   recv P MS                 -> recv P CHANNEL LENGTH TEXT | disconnected P DATA | timeout P
 *   disconnect P DATA [MS]    -> disconnected P | timeout P  (MS 20000 by default)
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
/* --dump: the file, whether a key frame has started it, and the frame being
 * put together (written once its last packet, the one with the marker bit,
 * came). */
FILE *dump_file;
bool dump_keyed;
std::string dump_access_unit;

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

void dump_unit(const enet_uint8 *unit, size_t n)
{
	/* A decoder starts at a sequence parameter set. */
	if (!dump_keyed && n > 0 && (unit[0] & 0x1F) == 7)
		dump_keyed = true;
	if (!dump_keyed || n == 0)
		return;
	dump_access_unit.append("\0\0\0\1", 4);
	dump_access_unit.append((const char *)unit, n);
}

/* Adds the H.264 of one video RTP packet to the frame being put together,
 * and writes the frame at its last packet. A fragmented unit's start gets
 * its rebuilt header, the rest is added as it comes; fragments of a unit
 * whose start was not taken are dropped. */
void dump_video(const enet_uint8 *rtp, size_t n)
{
	static bool in_fragment;
	if (n < 12)
		return;
	size_t at = 12 + 4 * (size_t)(rtp[0] & 0x0F);
	if (rtp[0] & 0x10)
		at += 20; /* the host's video header, announced by the extension bit */
	if (n <= at)
		return;
	const enet_uint8 *p = rtp + at;
	size_t len = n - at;
	int type = p[0] & 0x1F;
	if (type >= 1 && type <= 23) {
		in_fragment = false;
		dump_unit(p, len);
	} else if (type == 24) { /* STAP-A: units after 2-byte sizes */
		in_fragment = false;
		for (size_t i = 1; i + 2 <= len;) {
			size_t size = (size_t)p[i] << 8 | p[i + 1];
			if (i + 2 + size > len)
				break;
			dump_unit(p + i + 2, size);
			i += 2 + size;
		}
	} else if (type == 28 && len > 2) { /* FU-A */
		if (p[1] & 0x80) {
			enet_uint8 header = (enet_uint8)((p[0] & 0xE0) | (p[1] & 0x1F));
			dump_unit(&header, 1);
			in_fragment = dump_keyed;
		}
		if (in_fragment)
			dump_access_unit.append((const char *)p + 2, len - 2);
		if (p[1] & 0x40)
			in_fragment = false;
	}
	if (rtp[1] & 0x80) {
		fwrite(dump_access_unit.data(), 1, dump_access_unit.size(), dump_file);
		dump_access_unit.clear();
	}
}

/* Writes an interleaved video frame to the dump file; false when the message
 * is not one to dump. */
bool dump_frame(const enet_uint8 *data, size_t length)
{
	if (!dump_file || length < 4 || data[0] != '$' || data[1] != 0)
		return false;
	size_t n = (size_t)data[2] << 8 | data[3];
	dump_video(data + 4, n < length - 4 ? n : length - 4);
	return true;
}

/* Services the host for at most ms, queueing what arrives; stops early when
 * done() says so (looked at every `step` ms at least). */
template<typename Done> void service(int ms, Done done, int step = 10)
{
	long long end = now_ms() + ms;
	for (;;) {
		if (done())
			return;
		long long left = end - now_ms();
		if (left < 0)
			return;
		ENetEvent event;
		int r = enet_host_service(client, &event,
					  left > step ? (enet_uint32)step : (enet_uint32)left);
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
			if (i >= 0 && !dump_frame(event.packet->data, event.packet->dataLength) &&
			    !forward_frame(i, event.packet->data, event.packet->dataLength))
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

/* How long a packet may wait for the peer's window before "failed". */
const int sent_within_ms = 20000;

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
	/* ENet holds a reliable packet back while the peer's window is full,
	 * and only the host's acknowledgements, taken in a service, open it:
	 * "sent" is said once the packet has gone out (a sender as fast as
	 * the window lets it), "failed" when the peer went meanwhile. */
	service(
		sent_within_ms, [&] { return !peers[p] || enet_list_empty(&peers[p]->outgoingCommands); },
		1);
	if (!peers[p] || !enet_list_empty(&peers[p]->outgoingCommands)) {
		answer("failed " + std::to_string(p));
		return;
	}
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
		// The host acknowledges between the media it sends: on a loaded
		// machine that takes seconds.
		const int default_ms = 20000;
		unsigned data = 0;
		int ms = default_ms;
		in >> p >> data;
		if (!(in >> ms))
			ms = default_ms;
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
		else if (option == "--dump" && !(dump_file = fopen(argv[i + 1], "wb"))) {
			perror(argv[i + 1]);
			return 1;
		}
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
		if (dump_file)
			fflush(dump_file);
	}
	for (ENetPeer *&peer : peers)
		if (peer)
			enet_peer_disconnect_now(peer, 0);
	enet_host_flush(client);
	enet_host_destroy(client);
	if (forward_fd >= 0)
		close(forward_fd);
	if (dump_file)
		fclose(dump_file);
	enet_deinitialize();
	return 0;
}
