#include "host.h"

#include "game_capture.h"
#include "h264_encoder.h"

#include <obs-module.h>
#include <util/bmem.h>
#include <util/platform.h>

#include <atomic>
#include <stdio.h>

namespace {

const char *const system_plugins = "/usr/lib/x86_64-linux-gnu/obs-plugins";
const char *const system_plugin_data = "/usr/share/obs/obs-plugins";

obs_output_t *output;
obs_service_t *service;
obs_encoder_t *video_encoder;
obs_encoder_t *audio_encoder;
std::vector<obs_scene_t *> scenes;
std::atomic<int> updated_count{0};

bool load_module(const std::string &bin, const std::string &data)
{
	obs_module_t *mod = nullptr;
	int ret = obs_open_module(&mod, bin.c_str(), data.c_str());
	if (ret != MODULE_SUCCESS) {
		fprintf(stderr, "tolva-host: cannot open %s (%d)\n", bin.c_str(), ret);
		return false;
	}
	if (!obs_init_module(mod)) {
		fprintf(stderr, "tolva-host: %s refused to load\n", bin.c_str());
		return false;
	}
	return true;
}

bool load_system_plugin(const char *name)
{
	return load_module(std::string(system_plugins) + "/" + name + ".so",
			   std::string(system_plugin_data) + "/" + name);
}

bool reset_video(const host_options &opts)
{
	struct obs_video_info ovi = {};
	ovi.graphics_module = "libobs-opengl";
	ovi.fps_num = opts.fps;
	ovi.fps_den = 1;
	ovi.base_width = ovi.output_width = opts.width;
	ovi.base_height = ovi.output_height = opts.height;
	ovi.output_format = VIDEO_FORMAT_NV12;
	ovi.adapter = 0;
	ovi.gpu_conversion = true;
	ovi.colorspace = VIDEO_CS_709;
	ovi.range = VIDEO_RANGE_PARTIAL;
	ovi.scale_type = OBS_SCALE_BICUBIC;
	return obs_reset_video(&ovi) == OBS_VIDEO_SUCCESS;
}

bool reset_audio(void)
{
	struct obs_audio_info oai = {};
	oai.samples_per_sec = 48000;
	oai.speakers = SPEAKERS_STEREO;
	return obs_reset_audio(&oai);
}

obs_scene_t *make_scene(const char *name, const char *source_id, obs_data_t *settings)
{
	obs_scene_t *scene = obs_scene_create(name);
	std::string src_name = std::string(name) + " source";
	obs_source_t *src = obs_source_create(source_id, src_name.c_str(), settings, nullptr);
	obs_scene_add(scene, src);
	obs_source_release(src);
	scenes.push_back(scene);
	return scene;
}

void build_scenes(const host_options &opts)
{
	obs_data_t *color = obs_data_create();
	obs_data_set_int(color, "color", 0xFF3060C0);
	obs_data_set_int(color, "width", opts.width);
	obs_data_set_int(color, "height", opts.height);
	obs_scene_t *desktop = make_scene("desktop", "color_source_v3", color);
	obs_data_release(color);

	for (const auto &game : opts.games) {
		obs_data_t *s = obs_data_create();
		obs_data_set_string(s, "window", game.second.c_str());
		obs_scene_t *scene = make_scene(game.first.c_str(), "game_capture", s);
		obs_data_release(s);
		obs_data_t *own = obs_source_get_settings(obs_scene_get_source(scene));
		for (const std::string &name : opts.privacy_games)
			if (name == game.first)
				obs_data_set_bool(own, "privacy", true);
		for (const std::string &name : opts.sandboxie_games)
			if (name == game.first)
				obs_data_set_bool(own, "sandboxie", true);
		obs_data_release(own);
	}
	obs_set_output_source(0, obs_scene_get_source(desktop));
}

/* What the module writes back, printed for the person running the host. */
void on_updated(void *, calldata_t *)
{
	updated_count++;
	obs_data_t *s = obs_output_get_settings(output);
	if (!s)
		return;
	printf("tolva-host: rtsp clients %lld, local ip \"%s\", viewport %lldx%lld@%lld%s\n",
	       (long long)obs_data_get_int(s, "rtsp_client_count"),
	       obs_data_get_string(s, "local_ip"), (long long)obs_data_get_int(s, "viewport_width"),
	       (long long)obs_data_get_int(s, "viewport_height"),
	       (long long)obs_data_get_int(s, "viewport_fps"),
	       obs_data_get_bool(s, "scene_should_update") ? ", scenes changed" : "");
	fflush(stdout);
	obs_data_release(s);
}

} // namespace

bool host_startup(const host_options &opts)
{
	if (!obs_startup("en-US", opts.config_dir.c_str(), nullptr)) {
		fprintf(stderr, "tolva-host: obs_startup failed (is there an X display?)\n");
		return false;
	}
	if (!reset_video(opts) || !reset_audio()) {
		fprintf(stderr, "tolva-host: cannot reset video or audio\n");
		return false;
	}
	h264_encoder_register();
	game_capture_register();
	if (!load_system_plugin("image-source") || !load_system_plugin("obs-ffmpeg"))
		return false;
	if (!load_module(opts.module_path, opts.module_data))
		return false;
	build_scenes(opts);
	return true;
}

obs_output_t *host_create_output(const host_options &opts)
{
	service = obs_service_create("rtsp_common", "tolva service", nullptr, nullptr);

	obs_data_t *vs = obs_data_create();
	obs_data_set_int(vs, "bitrate", 2000);
	video_encoder = obs_video_encoder_create(TOLVA_H264_ENCODER_ID, "tolva video", vs, nullptr);
	obs_data_release(vs);
	obs_data_t *as = obs_data_create();
	obs_data_set_int(as, "bitrate", 128);
	audio_encoder = obs_audio_encoder_create("ffmpeg_opus", "tolva audio", as, 0, nullptr);
	obs_data_release(as);
	if (!service || !video_encoder || !audio_encoder)
		return nullptr;
	obs_encoder_set_video(video_encoder, obs_get_video());
	obs_encoder_set_audio(audio_encoder, obs_get_audio());
	obs_data_t *venc_settings = obs_encoder_get_settings(video_encoder);
	obs_service_apply_encoder_settings(service, venc_settings, nullptr);
	obs_encoder_update(video_encoder, venc_settings);
	obs_data_release(venc_settings);

	obs_data_t *s = obs_data_create();
	obs_data_set_string(s, "uuid", opts.uuid.c_str());
	obs_data_set_string(s, "match_code", opts.match_code.c_str());
	obs_data_set_int(s, "port_from", opts.port_from);
	obs_data_set_int(s, "port_to", opts.port_to);
	obs_data_set_bool(s, "auto_close", opts.auto_close);
	obs_data_set_bool(s, "hevc_enabled", opts.hevc_enabled);
	obs_data_set_string(s, "scene_order", opts.scene_order.c_str());
	obs_data_set_bool(s, "setting_changed_from_ui", true);
	output = obs_output_create("rtsp_output", "tolva output", s, nullptr);
	obs_data_release(s);
	if (!output)
		return nullptr;
	obs_output_set_reconnect_settings(output, 0, 0);
	obs_output_set_video_encoder(output, video_encoder);
	obs_output_set_audio_encoder(output, audio_encoder, 0);
	obs_output_set_service(output, service);
	updated_count = 0;
	signal_handler_connect(obs_output_get_signal_handler(output), "updated", on_updated,
			       nullptr);
	/* The module learns of scenes from libobs' source signals, which it
	 * listens to once its output exists: save the scene collection now, as
	 * the host application does, so the scenes built above reach it. */
	for (obs_scene_t *scene : scenes)
		obs_source_save(obs_scene_get_source(scene));
	return output;
}

obs_output_t *host_output(void)
{
	return output;
}

obs_encoder_t *host_video_encoder(void)
{
	return video_encoder;
}

bool host_start_output(void)
{
	return output && obs_output_start(output);
}

void host_stop_output(void)
{
	if (output)
		obs_output_stop(output);
}

void host_update_output(obs_data_t *keys)
{
	obs_data_set_bool(keys, "setting_changed_from_ui", true);
	obs_output_update(output, keys);
}

int host_updated_count(void)
{
	return updated_count.load();
}

void host_destroy_output(void)
{
	if (output) {
		signal_handler_disconnect(obs_output_get_signal_handler(output), "updated",
					  on_updated, nullptr);
		obs_output_release(output);
	}
	output = nullptr;
	obs_encoder_release(video_encoder);
	obs_encoder_release(audio_encoder);
	obs_service_release(service);
	video_encoder = audio_encoder = nullptr;
	service = nullptr;
}

long host_shutdown(void)
{
	host_destroy_output();
	obs_set_output_source(0, nullptr);
	for (obs_scene_t *scene : scenes)
		obs_scene_release(scene);
	scenes.clear();
	obs_shutdown();
	return bnum_allocs();
}
