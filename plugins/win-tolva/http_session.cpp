/* http_session: the request layer's start and end, the hook on the output's
 * settings, the matched-client notice, the scene signals and the session
 * reports. */
#include "http_session.h"

#include "client_session.h"
#include "encoder_feed.h"
#include "game_list.h"
#include "idle_duties.h"
#include "paired_hosts.h"
#include "process_cleanup.h"
#include "rtsp_client.h"
#include "rtsp_output.h"
#include "service_client.h"
#include "settings_push.h"

#include <obs-module.h>

#include <atomic>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Frame counts from the last frame_counters_snapshot; report_session_status subtracts them from
// the current libobs totals to get the frames drawn and lagged since then.
uint32_t snapshot_total_frames;
uint32_t snapshot_lagged_frames;

/* Kept for the process, outside libobs' allocator. */
std::atomic<char *> host_uuid{nullptr};

/* port_from in the high half, port_to in the low half: read as one. */
std::atomic<uint32_t> ice_ports{(47900u << 16) | 47909u};

// A reporter takes the device or host name as token, a JSON body, a completion and its parameter;
// it is atomic so http_session_set_reporter can swap it while send_report reads it.
typedef void (*reporter_fn)(const char *, const char *, host_request_done, void *);
std::atomic<reporter_fn> reporter{host_reporter};

/* The output "updated" is connected to, NULL when none. */
obs_output_t *hooked_output;

// Both http_session_init and http_session_cleanup walk this table with a null data pointer, so
// every connect has a matching disconnect.
const struct {
	const char *signal;
	void (*handler)(void *, calldata_t *);
} source_signals[] = {
	{"source_load", on_source_load},
	{"source_save", on_source_save},
	{"source_activate", on_source_activate},
	{"source_remove", on_source_remove},
};

// Only the first non-empty uuid is kept: the exchange succeeds only while host_uuid is still null,
// and a later copy is freed. So the pointer host_uuid_get returns stays valid for the process.
void take_uuid(obs_data_t *settings)
{
	const char *value = obs_data_get_string(settings, "uuid");
	if (!value || !*value)
		return;
	char *copy = strdup(value);
	char *expected = nullptr;
	if (copy && !host_uuid.compare_exchange_strong(expected, copy))
		free(copy); /* the first value stays */
}

// A range is taken only if both ports lie in 1..65534 and from <= to; otherwise the old range
// stays. For example 48000 and 48010 are stored as (48000 << 16) | 48010 in one store, so a reader
// never sees one new bound and one old one.
void take_ports(obs_data_t *settings)
{
	long long from = obs_data_get_int(settings, "port_from");
	long long to = obs_data_get_int(settings, "port_to");
	if (from < 1 || from > 65534 || to < 1 || to > 65534 || from > to)
		return;
	ice_ports.store(((uint32_t)from << 16) | (uint32_t)to);
}

/* The device name as the host application may show it: no control bytes. */
void strip_controls(char *dst, size_t size, const char *src)
{
	// Keeps bytes from 0x20 up, except 0x7f, and stops at size - 1 so the result is always
	// terminated. For example "Ab\tc" becomes "Abc". The size must be at least 1.
	size_t n = 0;
	for (; *src && n + 1 < size; src++)
		if ((unsigned char)*src >= 0x20 && *src != 0x7f)
			dst[n++] = *src;
	dst[n] = 0;
}

obs_scene_t *scene_of(calldata_t *cd)
{
	obs_source_t *source = (obs_source_t *)calldata_ptr(cd, "source");
	return source ? obs_scene_from_source(source) : nullptr;
}

// The reporter is loaded again on every call, and session_report_done is its completion.
void send_report(const char *token, const char *body)
{
	reporter.load()(token, body, session_report_done, nullptr);
}

} // namespace

// The current output's settings are applied once with no calldata, which takes the full branch of
// on_output_settings_updated, before "updated" is hooked. hooked_output records the output for
// cleanup. This always returns 0.
int http_session_init(void)
{
	session_clear_all();
	game_session_init();
	load_matched_host();
	obs_output_t *output = rtsp_output_get_current();
	if (output) {
		on_output_settings_updated(output, nullptr);
		signal_handler_connect(obs_output_get_signal_handler(output), "updated",
				       on_output_settings_updated, output);
		hooked_output = output;
	}
	signal_handler_t *core = obs_get_signal_handler();
	for (const auto &s : source_signals)
		signal_handler_connect(core, s.signal, s.handler, nullptr);
	return 0;
}

// hooked_output is reset so that a second cleanup does not disconnect again.
int http_session_cleanup(void)
{
	game_session_cleanup();
	if (hooked_output)
		signal_handler_disconnect(obs_output_get_signal_handler(hooked_output), "updated",
					  on_output_settings_updated, hooked_output);
	hooked_output = nullptr;
	signal_handler_t *core = obs_get_signal_handler();
	for (const auto &s : source_signals)
		signal_handler_disconnect(core, s.signal, s.handler, nullptr);
	return 0;
}

void frame_counters_snapshot(void)
{
	snapshot_total_frames = obs_get_total_frames();
	snapshot_lagged_frames = obs_get_lagged_frames();
}

// obs_output_get_settings adds a reference, which is released at the end. The settings are applied
// at start (no calldata) or when the UI flag is set. The flag is cleared so later updates that
// carry no UI change skip that branch.
void on_output_settings_updated(void *data, calldata_t *cd)
{
	obs_output_t *output = (obs_output_t *)data;
	obs_data_t *settings = output ? obs_output_get_settings(output) : nullptr;
	if (!settings)
		return;
	if (!cd || obs_data_get_bool(settings, "setting_changed_from_ui")) {
		apply_scene_order(settings);
		take_uuid(settings);
		match_code_set(obs_data_get_string(settings, "match_code"));
		take_ports(settings);
		set_auto_close(obs_data_get_bool(settings, "auto_close"));
		rtsp_set_hevc_enabled(obs_data_get_bool(settings, "hevc_enabled"));
		obs_data_set_bool(settings, "setting_changed_from_ui", false);
	}
	// The count-changed flag is erased after handling, so launcher windows close once when the
	// count drops to 0.
	if (obs_data_get_bool(settings, "rtsp_client_count_changed")) {
		if (obs_data_get_int(settings, "rtsp_client_count") == 0)
			close_launcher_windows();
		obs_data_erase(settings, "rtsp_client_count_changed");
	}
	obs_data_release(settings);
}

void notify_matched_client(struct client_session *s)
{
	obs_output_t *output = rtsp_output_get_current();
	if (!output || !session_is_member(s))
		return;
	// The copy is the same size as device_name and stripping only shortens the text, so nothing
	// more is cut.
	char name[sizeof(s->device_name)];
	strip_controls(name, sizeof(name), s->device_name);
	obs_data_t *keys = obs_data_create();
	obs_data_set_string(keys, "matched_client_uuid", s->uniqueid);
	obs_data_set_string(keys, "matched_client_name", name);
	obs_data_set_string(keys, "match_code", "");
	settings_push_output(output, keys);
	obs_data_release(keys);
}

void notify_match_code_cleared(void)
{
	obs_output_t *output = rtsp_output_get_current();
	if (!output)
		return;
	obs_data_t *keys = obs_data_create();
	obs_data_set_string(keys, "match_code", "");
	settings_push_output(output, keys);
	obs_data_release(keys);
}

void on_source_load(void *, calldata_t *cd)
{
	if (obs_scene_t *scene = scene_of(cd))
		add_game_info_by_scene(scene);
}

void on_source_save(void *, calldata_t *cd)
{
	if (obs_scene_t *scene = scene_of(cd))
		add_game_info_by_scene(scene);
}

// The icon report is requested only when add_game_info_by_scene reports that it added something.
void on_source_activate(void *, calldata_t *cd)
{
	obs_scene_t *scene = scene_of(cd);
	if (scene && add_game_info_by_scene(scene))
		request_icon_report();
}

void on_source_remove(void *, calldata_t *cd)
{
	if (obs_scene_t *scene = scene_of(cd))
		remove_game_info_by_scene(scene);
}

// Skipped for an entry without a name or one that has already reported, so each entry reports at
// most once. It always returns 0.
int report_error(const char *word, struct paired_host *entry)
{
	if (!entry->name[0] || entry->error_reports != 0)
		return 0;
	char body[512];
	snprintf(body, sizeof(body), "{\"error\":\"%s\"}", word);
	send_report(entry->name, body);
	entry->error_reports++;
	return 0;
}

// Only sessions with a nonzero expiry and a zero player report. A session that ended with no
// connection and 0 seconds played sends just tunnel_ready. Otherwise the frame counters stay 0
// when there is no current output.
void report_session_status(struct client_session *s, bool connected, int played)
{
	if (s->expiry == 0 || s->player != 0)
		return;
	char body[512];
	if (!connected && played == 0) {
		snprintf(body, sizeof(body), "{\"tunnel_ready\":%d}", 1);
		send_report(s->device_name, body);
		return;
	}
	int o_total = 0, o_dropped = 0, r_drawn = 0, r_lagged = 0, e_total = 0, e_skipped = 0;
	obs_output_t *output = rtsp_output_get_current();
	if (output) {
		o_total = encoder_feeds_total_frames();
		o_dropped = obs_output_get_frames_dropped(output);
		r_drawn = (int)(obs_get_total_frames() - snapshot_total_frames);
		r_lagged = (int)(obs_get_lagged_frames() - snapshot_lagged_frames);
		if (video_t *video = obs_get_video()) {
			e_total = (int)video_output_get_total_frames(video);
			e_skipped = (int)video_output_get_skipped_frames(video);
		}
	}
	snprintf(body, sizeof(body),
		 "{\"icon_hash\":\"%s\",\"protocol\":\"%s\",\"connected_count\":%d,"
		 "\"played_seconds\":%d,\"player\":%d,\"o_total\":%d,\"o_dropped\":%d,"
		 "\"r_drawn\":%d,\"r_lagged\":%d,\"e_total\":%d,\"e_skipped\":%d,\"rtt\":%d,"
		 "\"rtt_v\":%d}",
		 s->icon_hash, s->kind ? s->kind : "", connected ? 1 : 0, played, (int)s->player,
		 o_total, o_dropped, r_drawn, r_lagged, e_total, e_skipped, (int)s->rtt, s->rtt_v);
	send_report(s->device_name, body);
}

// Always returns true.
bool session_report_done(void *)
{
	return true;
}

// Returns "" until a uuid has been taken.
const char *host_uuid_get(void)
{
	const char *uuid = host_uuid.load();
	return uuid ? uuid : "";
}

// Splits the packed value back into its bounds; by default these are 47900 and 47909.
void ice_port_range_get(uint16_t *port_from, uint16_t *port_to)
{
	uint32_t both = ice_ports.load();
	*port_from = (uint16_t)(both >> 16);
	*port_to = (uint16_t)(both & 0xffff);
}

// A null function restores host_reporter.
void http_session_set_reporter(void (*fn)(const char *, const char *, bool (*)(void *), void *))
{
	reporter.store(fn ? fn : host_reporter);
}
