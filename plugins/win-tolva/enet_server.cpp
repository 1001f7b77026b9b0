/* enet_server: start-up of the network side and the ENet instances. */
#include "enet_server.h"

#include "control.h"
#include "http_session.h"
#include "plugin_settings.h"
#include "rtsp_output.h"
#include "ssc/sofia_thread.h"
#include "ssc/tunnel_socket.h"

#include <obs-module.h>
#include <string>

static std::string output_uuid(void)
{
	std::string uuid;
	obs_output_t *output = rtsp_output_get_current();
	if (!output)
		return uuid;
	obs_data_t *settings = obs_output_get_settings(output);
	uuid = obs_data_get_string(settings, "uuid");
	obs_data_release(settings);
	return uuid;
}

int enet_server_start(void)
{
	tunnel_init();
	control_init();
	http_session_init();
	if (!plugin_settings_get()->disable_local_server)
		enet_server_instance_start(0);
	enet_server_instance_start(1);
	enet_server_instance_start(2);
	sofia_thread_start(output_uuid().c_str());
	return 0;
}

void enet_server_stop(void)
{
	for (int i = 0; i < 3; i++)
		enet_server_instance_stop(i);
	control_cleanup();
	http_session_cleanup();
}

int enet_server_instance_start(int instance)
{
	blog(LOG_DEBUG, "enet server %d: not built yet", instance);
	return -1;
}

void enet_server_instance_stop(int instance)
{
}

int enet_server_send(int, struct _ENetPeer *, uint8_t, const void *, size_t)
{
	return -1;
}

bool enet_server_peer_address(struct _ENetPeer *, struct sockaddr_storage *)
{
	return false;
}
