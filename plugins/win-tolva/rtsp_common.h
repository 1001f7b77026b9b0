/* rtsp_common: the service that names rtsp_output and sets the key-frame
 * interval of the video encoder. */
#pragma once

#include <obs-module.h>

struct rtsp_service {
	char *server;
	char *key;
	char *output_type;
};

void rtsp_common_register(void);

void *rtsp_common_create(obs_data_t *settings, obs_service_t *service);
void rtsp_common_destroy(void *data);
void rtsp_common_update(void *data, obs_data_t *settings);
void rtsp_common_apply_encoder_settings(void *data, obs_data_t *video_settings,
					obs_data_t *audio_settings);
