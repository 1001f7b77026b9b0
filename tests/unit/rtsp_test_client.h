// Test clients of the RTSP server without a carrier.
#pragma once

#include "rtsp_client.h"
#include "rtsp_media.h"

#include <arpa/inet.h>
#include <string.h>

#include <vector>

// An ENet-kind client whose media peer is 127.0.0.1.
inline rtsp_client *loopback_client(uint32_t player = 0)
{
	rtsp_client *c = rtsp_client_new(nullptr, 0);
	if (!c)
		return nullptr;
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	memcpy(&c->video_addr, &sin, sizeof(sin));
	c->audio_addr = c->video_addr;
	rtsp_client_set_player(c, player);
	return c;
}

// Routes the carriers' writes to `write` and closes the clients it made.
class carrier_fixture {
public:
	explicit carrier_fixture(rtsp_carrier_write_fn write) { rtsp_media_set_carrier_write(write); }
	~carrier_fixture()
	{
		for (rtsp_client *c : clients)
			rtsp_client_close(c);
		rtsp_media_set_carrier_write(nullptr);
	}
	rtsp_client *keep(rtsp_client *c)
	{
		clients.push_back(c);
		return c;
	}
	std::vector<rtsp_client *> clients;
};
