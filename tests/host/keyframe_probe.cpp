/*
 * Defines an output type whose callbacks all work on the single global probe_state, and a wait on
 * that state's condition variable. keyframe_probe_create registers the type, creates one output
 * and attaches the host's video encoder. Starting that output begins data capture. Each encoded
 * video packet then appends its key-frame flag under the mutex, writes its bytes when record is
 * open, and wakes waiters. keyframe_probe_wait sleeps on the same condition variable until enough
 * flags have arrived.
 */
#include "keyframe_probe.h"

#include "host.h"

#include <obs-module.h>

#include <chrono>

keyframe_probe probe_state;

namespace {

void *probe_create(obs_data_t *, obs_output_t *output)
{
	probe_state.output = output;
	// Every created output gets this same object as its data, so a second probe output would
	// overwrite `output`.
	return &probe_state;
}
void probe_destroy(void *) {}
bool probe_start(void *)
{
	// Capture begins only once the encoders have initialized; on either failure start returns
	// false and no packet arrives.
	if (!obs_output_can_begin_data_capture(probe_state.output, 0) ||
	    !obs_output_initialize_encoders(probe_state.output, 0))
		return false;
	return obs_output_begin_data_capture(probe_state.output, 0);
}
void probe_stop(void *, uint64_t)
{
	obs_output_end_data_capture(probe_state.output);
}
void probe_packet(void *, struct encoder_packet *pkt)
{
	// Null and audio packets are dropped, so keyframes counts video packets only.
	if (!pkt || pkt->type != OBS_ENCODER_VIDEO)
		return;
	std::lock_guard<std::mutex> lock(probe_state.m);
	probe_state.keyframes.push_back(pkt->keyframe);
	if (probe_state.record)
		fwrite(pkt->data, 1, pkt->size, probe_state.record);
	probe_state.cv.notify_all();
}
const char *probe_name(void *)
{
	return "probe";
}

} // namespace

obs_output_t *keyframe_probe_create(void)
{
	struct obs_output_info info = {};
	info.id = "tolva_probe_output";
	info.flags = OBS_OUTPUT_VIDEO | OBS_OUTPUT_ENCODED;
	info.get_name = probe_name;
	info.create = probe_create;
	info.destroy = probe_destroy;
	info.start = probe_start;
	info.stop = probe_stop;
	info.encoded_packet = probe_packet;
	obs_register_output(&info);
	obs_output_t *output = obs_output_create("tolva_probe_output", "probe", nullptr, nullptr);
	obs_output_set_video_encoder(output, host_video_encoder());
	return output;
}

size_t keyframe_probe_wait(size_t count)
{
	std::unique_lock<std::mutex> lock(probe_state.m);
	// After 60 s without enough packets the wait gives up, and the smaller count is returned for
	// the caller to compare.
	probe_state.cv.wait_for(lock, std::chrono::seconds(60),
				[&] { return probe_state.keyframes.size() >= count; });
	return probe_state.keyframes.size();
}
