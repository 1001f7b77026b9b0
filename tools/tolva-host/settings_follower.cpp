/*
 * Watches one output's settings. On each "updated" signal it reads them, logs what changed since
 * the last values seen, and turns encoder and scene requests into jobs on a deque. A worker thread
 * drains the deque under a mutex and condition variable, and calls game_scenes_follow about every
 * 250 ms. settings_follower_start connects the signal and starts the worker;
 * settings_follower_stop disconnects it, sets stopping and joins the worker.
 */
#include "settings_follower.h"

#include "game_scenes.h"
#include "video_mode.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdio.h>
#include <string>
#include <thread>

namespace {

/* How often the worker looks for a game window to show. */
const int follow_interval_ms = 250;

// Each queued job carries either a video wish (video set) or a scene update (scene_info non-null).
struct job {
	bool video = false;
	video_mode wish;
	obs_data_array_t *scene_info = nullptr; /* owned */
};

obs_output_t *followed;
std::atomic<int> updated_count{0};
std::thread worker;
std::mutex m;
std::condition_variable cv;
std::deque<job> jobs;
bool stopping;

/* What was last shown, so the log names changes only. */
struct seen {
	// Starts at -1 so the first count seen, even zero, is logged.
	long long clients = -1;
	std::string match_code;
	std::string local_ip;
} last;

void queue(job j)
{
	std::lock_guard<std::mutex> lock(m);
	// After stop the worker drains no more jobs, so the array reference this job owns is released
	// here.
	if (stopping) {
		obs_data_array_release(j.scene_info);
		return;
	}
	jobs.push_back(j);
	cv.notify_all();
}

/* Players: the count of RTSP clients that receive media. */
void follow_client_count(obs_data_t *s)
{
	long long n = obs_data_get_int(s, "rtsp_client_count");
	if (n == last.clients)
		return;
	last.clients = n;
	blog(LOG_INFO, "tolva-host: players receiving media: %lld", n);
}

/* A viewport or codec wish: handled once, on the worker. */
void follow_encoder(obs_data_t *s)
{
	if (!obs_data_get_bool(s, "encoder_should_update"))
		return;
	// Cleared in the shared settings so one wish is queued once; later updates return at the check
	// above until the module sets it again.
	obs_data_set_bool(s, "encoder_should_update", false);
	job j;
	j.video = true;
	j.wish.hevc = obs_data_get_bool(s, "encoder_prefer_hevc");
	j.wish.width = (uint32_t)obs_data_get_int(s, "viewport_width");
	j.wish.height = (uint32_t)obs_data_get_int(s, "viewport_height");
	j.wish.fps = (uint32_t)obs_data_get_int(s, "viewport_fps");
	blog(LOG_INFO, "tolva-host: a player asks for %ux%u at %u frames a second%s", j.wish.width,
	       j.wish.height, j.wish.fps, j.wish.hevc ? ", HEVC preferred" : "");
	// A wish with a zero size or rate is logged but not queued.
	if (j.wish.width && j.wish.height && j.wish.fps)
		queue(j);
}

/* The match code consumed by a pairing: the device it paired. The device's
 * id stays out of the log. */
void follow_match(obs_data_t *s)
{
	std::string code = obs_data_get_string(s, "match_code");
	if (code == last.match_code)
		return;
	// Only a code going from set to empty counts as a pairing; setting or replacing a code is just
	// recorded.
	if (!last.match_code.empty() && code.empty()) {
		/* The name comes from the player: one printable line. */
		std::string name = obs_data_get_string(s, "matched_client_name");
		for (char &ch : name)
			if ((unsigned char)ch < 0x20 || ch == 0x7F)
				ch = '?';
		blog(LOG_INFO,
		     "tolva-host: device \"%s\" paired with the match code; the code is used up, "
		     "set a new one for the next device",
		     name.c_str());
	}
	last.match_code = code;
}

void follow_scenes(obs_data_t *s)
{
	if (!obs_data_get_bool(s, "scene_should_update"))
		return;
	obs_data_erase(s, "scene_should_update");
	job j;
	// obs_data_get_array hands back a reference, which the job owns until the worker or queue
	// releases it.
	j.scene_info = obs_data_get_array(s, "scene_update_info");
	blog(LOG_INFO, "tolva-host: the module updates %zu game scene(s)",
	       obs_data_array_count(j.scene_info));
	queue(j);
}

void follow_local_ip(obs_data_t *s)
{
	std::string ip = obs_data_get_string(s, "local_ip");
	if (ip == last.local_ip)
		return;
	last.local_ip = ip;
	blog(LOG_INFO, "tolva-host: local address \"%s\"", ip.c_str());
}

/* Runs on the thread that updated the output, the module's included. */
void on_updated(void *, calldata_t *)
{
	updated_count++;
	obs_data_t *s = obs_output_get_settings(followed);
	if (!s)
		return;
	follow_client_count(s);
	follow_encoder(s);
	follow_match(s);
	follow_scenes(s);
	follow_local_ip(s);
	obs_data_release(s);
}

void run_worker(void)
{
	std::unique_lock<std::mutex> lock(m);
	while (!stopping) {
		// Wakes for a job or for stop, or after 250 ms with neither, so game_scenes_follow still
		// runs while no jobs arrive.
		cv.wait_for(lock, std::chrono::milliseconds(follow_interval_ms),
			    [] { return stopping || !jobs.empty(); });
		while (!stopping && !jobs.empty()) {
			job j = jobs.front();
			jobs.pop_front();
			// Unlocked while the job is applied, so on_updated can keep queueing during a video
			// reset.
			lock.unlock();
			if (j.video)
				video_mode_apply(j.wish);
			if (j.scene_info) {
				game_scenes_apply_update(j.scene_info);
				obs_data_array_release(j.scene_info);
			}
			lock.lock();
		}
		if (stopping)
			break;
		lock.unlock();
		game_scenes_follow();
		lock.lock();
	}
	// Jobs left at stop are released without being applied.
	for (job &j : jobs)
		obs_data_array_release(j.scene_info);
	jobs.clear();
}

} // namespace

void settings_follower_start(obs_output_t *output)
{
	followed = output;
	updated_count = 0;
	last = seen();
	obs_data_t *s = obs_output_get_settings(output);
	// Seeded from the settings so that a code set before start counts as used when the module
	// later clears it.
	last.match_code = obs_data_get_string(s, "match_code");
	obs_data_release(s);
	stopping = false;
	signal_handler_connect(obs_output_get_signal_handler(output), "updated", on_updated,
			       nullptr);
	worker = std::thread(run_worker);
}

void settings_follower_stop(void)
{
	if (!followed)
		return;
	// Disconnected before stopping so that later updates queue no jobs.
	signal_handler_disconnect(obs_output_get_signal_handler(followed), "updated", on_updated,
				  nullptr);
	{
		std::lock_guard<std::mutex> lock(m);
		stopping = true;
		cv.notify_all();
	}
	if (worker.joinable())
		worker.join();
	followed = nullptr;
}

int settings_follower_updated_count(void)
{
	return updated_count.load();
}
