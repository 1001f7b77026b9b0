// A player (or a stranger) on the module's local ENet server: the stock-ENet
// tool in its own process, with numbered peers, speaking the HTTP-style
// commands and RTSP in the tool's escaped text form.
#pragma once

#include "enet_peer_process.h"
#include "peer_text.h"

#include <string>

// The requests of a player, over anything that takes the stock-ENet tool's
// commands (its `ask`).
template <class Tool> struct enet_requests {
	Tool &peer;
	explicit enet_requests(Tool &t) : peer(t) {}

	bool connect(int p, int type)
	{
		return peer.ask("connect " + std::to_string(p) + " " + std::to_string(type)) ==
		       "connected " + std::to_string(p);
	}

	// The next message of peer p, "" on a time-out or a disconnect.
	std::string receive(int p, int ms = 5000)
	{
		std::string answer = peer.ask("recv " + std::to_string(p) + " " + std::to_string(ms));
		std::string head = "recv " + std::to_string(p) + " ";
		if (answer.rfind(head, 0) != 0)
			return "";
		size_t channel_end = answer.find(' ', head.size());
		size_t length_end = answer.find(' ', channel_end + 1);
		if (channel_end == std::string::npos || length_end == std::string::npos)
			return "";
		return peer_text_unescape(answer.substr(length_end + 1));
	}

	bool send(int p, const std::string &escaped)
	{
		return peer.ask("send " + std::to_string(p) + " 0 " + escaped) == "sent " + std::to_string(p);
	}

	// One HTTP-style request on peer p and its reply.
	std::string command(int p, const std::string &path) { return send(p, path) ? receive(p) : ""; }

	// One RTSP request (lines joined by \r\n) and its reply; server messages
	// that share the peer ("@...") are passed over. `body` receives a body
	// that follows the reply as a message of its own.
	std::string rtsp(int p, const std::string &request, std::string *body = nullptr)
	{
		if (!send(p, request + "\\r\\n\\r\\n"))
			return "";
		for (int i = 0; i < 50; i++) {
			std::string reply = receive(p);
			if (reply.empty())
				return "";
			if (reply.rfind("RTSP/1.0", 0) != 0)
				continue;
			if (body && reply.find("Content-Length:") != std::string::npos)
				*body = receive(p);
			return reply;
		}
		return "";
	}
};

struct enet_player_tool {
	EnetPeerProcess tool;
	enet_player_tool(const char *bind_to, const std::vector<std::string> &extra, int port)
		: tool("127.0.0.1", port, bind_to, extra)
	{
	}
};

// On the local server (port 47990) or, given another loopback port, on the
// socket a call handed to a tunnel slot.
struct enet_player : enet_player_tool, enet_requests<EnetPeerProcess> {
	explicit enet_player(const char *bind_to = nullptr, const std::vector<std::string> &extra = {},
			     int port = 47990)
		: enet_player_tool(bind_to, extra, port), enet_requests<EnetPeerProcess>(tool)
	{
	}
};
