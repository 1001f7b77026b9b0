/* tolva-host: a headless libobs host application for the module. */
#pragma once

#include <obs.h>

#include <stdint.h>
#include <string>
#include <utility>
#include <vector>

struct host_options {
	std::string config_dir;  /* libobs module configuration root */
	std::string module_path; /* win-tolva.so */
	std::string module_data; /* its data folder */
	/* Games: scene named by hash name, with a game capture source whose
	 * `window` setting is given. */
	std::vector<std::pair<std::string, std::string>> games;
	/* Hash names of games whose scene sets the bool `privacy`, `sandboxie`. */
	std::vector<std::string> privacy_games;
	std::vector<std::string> sandboxie_games;
	std::string uuid = "00000000-0000-4000-8000-000000000000";
	std::string match_code;
	int port_from = 47900;
	int port_to = 47909;
	bool auto_close = false;
	bool hevc_enabled = false;
	std::string scene_order;
	/* The output until a player asks for another size or frame rate; the
	 * canvas is the X screen. */
	uint32_t width = 640;
	uint32_t height = 360;
	uint32_t fps = 30;
	/* Audio held back for sources, fixed (0: libobs' own, growing as
	 * sources lag). An output with audio and video waits for it. */
	uint32_t audio_buffering_ms = 0;
};

/* obs_startup, video and audio, the plug-ins, the module, the scenes (the
 * X screen, one per game). */
bool host_startup(const host_options &opts);
/* The service, the encoders and the output; NULL when libobs refused. */
obs_output_t *host_create_output(const host_options &opts);
obs_output_t *host_output(void);
obs_encoder_t *host_video_encoder(void);
obs_service_t *host_service(void);
/* Puts a new video encoder on the (stopped) output, releasing the old one. */
void host_set_video_encoder(obs_encoder_t *encoder);
bool host_start_output(void);
void host_stop_output(void);
void host_destroy_output(void);
/* Sets host keys on the output as the host's user interface does. */
void host_update_output(obs_data_t *keys);
/* "updated" signals seen since the output was created. */
int host_updated_count(void);
/* Releases everything and shuts libobs down; returns libobs' count of
 * allocations still held afterwards (0 is clean). */
long host_shutdown(void);
