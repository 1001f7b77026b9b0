/* rtsp_common: the module's service type. */
#include "rtsp_common.h"

#include "plugin_settings.h"

#include <util/bmem.h>

namespace {

// The key rtsp_common_update gives a service whose key is still unset.
const char *const placeholder_key = "tolva";

const char *rtsp_common_name(void *)
{
	return obs_module_text("StreamingServices");
}

obs_properties_t *rtsp_common_properties(void *)
{
	// The service shows no settings of its own: its property list is empty.
	return obs_properties_create();
}

const char *rtsp_common_url(void *data)
{
	return ((rtsp_service *)data)->server;
}

const char *rtsp_common_key(void *data)
{
	return ((rtsp_service *)data)->key;
}

const char *rtsp_common_output_type(void *data)
{
	return ((rtsp_service *)data)->output_type;
}

} // namespace

void *rtsp_common_create(obs_data_t *settings, obs_service_t *)
{
	// bzalloc zeroes the three strings, so the update below fills every one of them.
	rtsp_service *svc = (rtsp_service *)bzalloc(sizeof(rtsp_service));
	rtsp_common_update(svc, settings);
	return svc;
}

void rtsp_common_destroy(void *data)
{
	rtsp_service *svc = (rtsp_service *)data;
	// Each string was made by bstrdup in rtsp_common_update and belongs to the service.
	bfree(svc->server);
	bfree(svc->key);
	bfree(svc->output_type);
	bfree(svc);
}

// The settings are not read, and each field is set only while it is null, so a later update keeps
// whatever the first call chose.
void rtsp_common_update(void *data, obs_data_t *)
{
	rtsp_service *svc = (rtsp_service *)data;
	if (!svc->output_type)
		svc->output_type = bstrdup("rtsp_output");
	if (!svc->server)
		svc->server = bstrdup(plugin_settings_default_web_host());
	if (!svc->key)
		svc->key = bstrdup(placeholder_key);
}

void rtsp_common_apply_encoder_settings(void *, obs_data_t *video_settings, obs_data_t *)
{
	if (!video_settings)
		return;
	// A negative forced_keyint gives the encoder 8 seconds; 0 or more passes through unchanged, so
	// 2 gives keyint_sec 2.
	int32_t keyint = plugin_settings_get()->forced_keyint;
	obs_data_set_int(video_settings, "keyint_sec", keyint >= 0 ? keyint : 8);
}

void rtsp_common_register(void)
{
	struct obs_service_info info = {};
	info.id = "rtsp_common";
	info.get_name = rtsp_common_name;
	info.create = rtsp_common_create;
	info.destroy = rtsp_common_destroy;
	info.update = rtsp_common_update;
	info.get_properties = rtsp_common_properties;
	info.get_url = rtsp_common_url;
	info.get_key = rtsp_common_key;
	info.apply_encoder_settings = rtsp_common_apply_encoder_settings;
	info.get_output_type = rtsp_common_output_type;
	obs_register_service(&info);
}
