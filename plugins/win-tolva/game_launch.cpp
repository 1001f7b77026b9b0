/* game_launch: the desktop, the scene, and the start of a game or of the
 * launcher, never through a shell. */
#include "game_launch.h"

#include "cmdline.h"
#include "game_list.h"
#include "http_session.h"
#include "paired_hosts.h"
#include "plugin_settings.h"
#include "process_kill.h"
#include "process_start.h"
#include "secure_mode.h"
#include "sys.h"

#include <obs-module.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <new>
#include <string>
#include <vector>

namespace {

bool sandboxed(const game_info *entry)
{
	return plugin_settings_get()->enable_sandboxie && entry->sandboxie;
}

/* The operator's sandbox command in front of the given arguments. */
std::vector<std::string> with_sandbox(const game_info *entry, std::vector<std::string> args)
{
	if (!sandboxed(entry))
		return args;
	std::vector<std::string> argv = plat::cmdline_split(plugin_settings_get()->sandboxie_cmdline);
	argv.insert(argv.end(), args.begin(), args.end());
	return argv;
}

/* The length of the command line these arguments make, each quoted. */
bool command_fits(const std::vector<std::string> &argv)
{
	size_t size = 0;
	for (const std::string &a : argv)
		size += a.size() + 3;
	if (size <= GAME_COMMAND_LINE_MAX)
		return true;
	blog(LOG_WARNING, "launch: a command line of %zu characters is too long; not started", size);
	return false;
}

std::string file_name_of(const std::string &path)
{
	size_t slash = path.find_last_of("/\\");
	return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folder_of(const std::string &path)
{
	size_t slash = path.find_last_of("/\\");
	return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void remember_pid(game_info *entry, uint32_t pid)
{
	plat::proc_entry e;
	entry->pid = pid;
	entry->pid_start_time = 0;
	entry->pid_image_path[0] = '\0';
	if (pid && plat::proc_read(pid, &e)) {
		entry->pid_start_time = e.start_time;
		if (e.image_path.size() < sizeof entry->pid_image_path)
			strcpy(entry->pid_image_path, e.image_path.c_str());
	}
}

/* Ends a running copy of the program (path and image name). */
void end_running(const process_list *snapshot, const std::string &path)
{
	uint32_t pid = find_process(snapshot, path.c_str(), file_name_of(path).c_str(), true);
	if (pid)
		kill_process(snapshot, pid);
}

/* The program can be started: a regular file this process may run. A name
 * without a folder is looked up on PATH, as the start does. */
bool program_startable(const std::string &program)
{
	auto runnable = [](const std::string &path) {
		struct stat st;
		return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
		       access(path.c_str(), X_OK) == 0;
	};
	if (program.empty())
		return false;
	if (program.find('/') != std::string::npos)
		return runnable(program);
	const char *env = getenv("PATH");
	std::string dirs = env && *env ? env : "/bin:/usr/bin";
	for (size_t at = 0; at <= dirs.size();) {
		size_t colon = dirs.find(':', at);
		if (colon == std::string::npos)
			colon = dirs.size();
		std::string dir = dirs.substr(at, colon - at);
		if (runnable((dir.empty() ? "." : dir) + "/" + program))
			return true;
		at = colon + 1;
	}
	return false;
}

/* Nothing a start of the entry would run can be started, and its game does
 * not run already. An entry that names no program (a scene of its own) is
 * never refused here. */
bool game_cannot_start(game_info *entry)
{
	std::vector<std::string> programs;
	char first[GAME_FIELD_MAX];
	if (entry->launcher_cmd[0] && command_line_first_arg(entry->launcher_cmd, first, sizeof first))
		programs.push_back(with_sandbox(entry, {first})[0]);
	if (entry->exe_path[0])
		programs.push_back(with_sandbox(entry, {entry->exe_path})[0]);
	if (programs.empty())
		return false;
	for (const std::string &program : programs)
		if (program_startable(program))
			return false;
	find_game_process(entry);
	if (entry->pid)
		return false;
	blog(LOG_WARNING, "launch_game:%s cannot be started (%s)", entry->name, programs.back().c_str());
	return true;
}

void report_error_word(void *word, struct paired_host *entry)
{
	report_error((const char *)word, entry);
}

std::atomic<launch_thread_observer> observer{nullptr};

/* Launch ids, under the list's mutex: each launch thread gets a new one. */
uint64_t last_launch_id;

/* Recorded under the list's mutex when the launcher is started: the process
 * a cancel must end when it cannot be told to quit. */
launcher_process started_launcher;

struct launch_request {
	uint64_t id;
	char hash_name[GAME_FIELD_MAX];
};

bool restart_locked(game_info *entry);

/* The launch thread's start step: only for the launch it was started for,
 * unless a clean-up took that back meanwhile. */
bool launch_if_still_wanted(const launch_request *request)
{
	game_list_lock();
	int i = game_list_find_hash_name_locked(request->hash_name);
	game_info *entry = i < 0 ? nullptr : game_list_at_locked((size_t)i);
	if (!entry || entry->launch_id != request->id) {
		game_list_unlock();
		blog(LOG_INFO, "launch_game:%s cancelled before it started", request->hash_name);
		return true;
	}
	entry->launch_id = 0;
	bool ok = restart_locked(entry);
	game_list_unlock();
	return ok;
}

void *launch_thread(void *param)
{
	launch_request *request = (launch_request *)param;
	if (launch_thread_observer watch = observer.load())
		watch(request->hash_name, false);
	if (!launch_if_still_wanted(request))
		paired_host_foreach_timed(report_error_word, (void *)"path_error");
	if (launch_thread_observer watch = observer.load())
		watch(request->hash_name, true);
	delete request;
	return nullptr;
}

void fit_scene_item(obs_sceneitem_t *item, const struct obs_video_info *ovi,
		    uint32_t capture_kind, bool on_private_desktop)
{
	struct vec2 pos = {0.0f, 0.0f}, scale = {1.0f, 1.0f};
	struct vec2 bounds = {(float)ovi->base_width, (float)ovi->base_height};
	obs_sceneitem_set_pos(item, &pos);
	obs_sceneitem_set_rot(item, 0.0f);
	obs_sceneitem_set_scale(item, &scale);
	obs_sceneitem_set_alignment(item, OBS_ALIGN_LEFT | OBS_ALIGN_TOP);
	obs_sceneitem_set_bounds_type(item, OBS_BOUNDS_SCALE_INNER);
	obs_sceneitem_set_bounds_alignment(item, OBS_ALIGN_CENTER);
	obs_sceneitem_set_bounds(item, &bounds);

	obs_source_t *src = obs_sceneitem_get_source(item);
	const char *id = obs_source_get_id(src);
	if (id && strcmp(id, "game_capture") == 0) {
		if (capture_kind == GAME_CAPTURE_MONITOR && is_win8_or_above()) {
			obs_sceneitem_set_visible(item, false);
			return;
		}
		obs_data_t *s = obs_data_create();
		obs_data_set_bool(s, "using_brivak_desktop", on_private_desktop);
		obs_source_update(src, s);
		obs_data_release(s);
	}
	obs_sceneitem_set_visible(item, true);
}

} // namespace

bool launcher_token_valid(const char *token)
{
	size_t len = token ? strlen(token) : 0;
	if (len == 0 || len >= GAME_FIELD_MAX)
		return false;
	return strspn(token, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
			     "-_.~+/=:@") == len;
}

bool game_visit_over(const struct game_info *entry)
{
	return entry->privacy && entry->visit[0] && paired_host_find(entry->visit, nullptr) <= 0;
}

bool game_pid_alive(const struct game_info *entry)
{
	plat::proc_entry e;
	if (!entry->pid || !plat::proc_read(entry->pid, &e) || e.zombie)
		return false;
	if (e.start_time != entry->pid_start_time)
		return false;
	return !entry->pid_image_path[0] || e.image_path == entry->pid_image_path;
}

uint32_t find_extra_process(const process_list *snapshot, const struct game_info *entry,
			    const char *name, bool owner_check)
{
	if (entry->extra_exe_from_service)
		return find_process_seats(snapshot, nullptr, name, true, true);
	return find_process(snapshot, nullptr, name, owner_check);
}

void find_game_process(struct game_info *entry)
{
	if (entry->pid && game_pid_alive(entry))
		return;
	process_list snapshot;
	process_snapshot(&snapshot);
	uint32_t pid = 0;
	char first[GAME_FIELD_MAX];
	if (entry->launcher_cmd[0] && command_line_first_arg(entry->launcher_cmd, first, 257))
		pid = find_process(&snapshot, first, file_name_of(first).c_str(), true);
	if (!pid && entry->exe_path[0])
		pid = find_process(&snapshot, entry->exe_path, entry->exe_name, true);
	if (!pid && entry->extra_exe_name[0]) {
		std::string names = entry->extra_exe_name;
		size_t at = 0;
		while (!pid && at <= names.size()) {
			size_t semi = names.find(';', at);
			if (semi == std::string::npos)
				semi = names.size();
			std::string name = names.substr(at, semi - at);
			if (!name.empty())
				pid = find_extra_process(&snapshot, entry, name.c_str(), true);
			at = semi + 1;
		}
	}
	remember_pid(entry, pid);
}

/* The game runs on the private desktop in secure mode. */
static bool meant_for_private_desktop(const game_info *entry)
{
	return entry->capture_kind != GAME_CAPTURE_NONE &&
	       !strcasestr(entry->launcher_cmd, "microsoft.windows.softwarelogo.appxlauncher.exe") &&
	       !strcasestr(entry->exe_name, "execpubg.exe") &&
	       !strcasestr(entry->exe_name, "tslgame.exe") &&
	       !strcasestr(entry->exe_name, "thecrew2.exe") && !sandboxed(entry);
}

bool prepare_game_desktop(struct game_info *entry)
{
	bool meant = meant_for_private_desktop(entry);
	bool answer = false;
	if (is_secure_mode() && meant) {
		/* Only a private desktop that is really active takes the game.
		 * None is made here: that is the guest's request's work (with
		 * its back-off), never a launch's under the list's lock. */
		answer = private_desktop_active();
	} else {
		switch_desktop(0);
	}
	entry->on_private_desktop = answer;
	return answer;
}

void show_game_scene(obs_scene_t *scene, uint32_t capture_kind, bool on_private_desktop)
{
	struct obs_video_info ovi = {};
	obs_get_video_info(&ovi);
	struct fit {
		const obs_video_info *ovi;
		uint32_t kind;
		bool priv;
	} f = {&ovi, capture_kind, on_private_desktop};
	obs_scene_enum_items(
		scene,
		[](obs_scene_t *, obs_sceneitem_t *item, void *p) {
			fit *f = (fit *)p;
			fit_scene_item(item, f->ovi, f->kind, f->priv);
			return true;
		},
		&f);

	obs_source_t *scene_source = obs_scene_get_source(scene);
	obs_source_t *current = obs_get_output_source(0);
	if (current && obs_source_get_type(current) == OBS_SOURCE_TYPE_TRANSITION)
		obs_transition_set(current, scene_source);
	else
		obs_set_output_source(0, scene_source);
	obs_source_release(current);
}

bool launch_via_launcher(struct game_info *entry)
{
	std::string folder = host_app_folder();
	if (folder.empty())
		return false;
	if (!launcher_token_valid(entry->token)) {
		blog(LOG_WARNING, "launch_via_launcher: the player's token has an unexpected form; "
				  "the launcher is not started");
		return false;
	}
	char ini[4096];
	if (!game_config_path(entry->ini_path, ini, sizeof ini))
		return false;
	std::string launcher = folder + "/" LAUNCHER_EXE_NAME;
	std::vector<std::string> argv = with_sandbox(entry, {launcher, ini, entry->token});
	if (!command_fits(argv))
		return false;

	process_list snapshot;
	process_snapshot(&snapshot);
	end_running(&snapshot, launcher);
	uint32_t pid = create_process_argv(argv, folder.c_str(), entry->on_private_desktop);
	plat::proc_entry e;
	started_launcher = {};
	if (pid && plat::proc_read(pid, &e))
		started_launcher = {pid, e.start_time};
	return pid != 0;
}

launcher_process launcher_started_last(void)
{
	game_list_lock();
	launcher_process last = started_launcher;
	game_list_unlock();
	return last;
}

void game_launch_observe_for_test(launch_thread_observer watch)
{
	observer.store(watch);
}

uint32_t launch_direct(struct game_info *entry)
{
	process_list snapshot;
	process_snapshot(&snapshot);
	char first[GAME_FIELD_MAX];
	if (entry->launcher_cmd[0] && command_line_first_arg(entry->launcher_cmd, first, sizeof first)) {
		end_running(&snapshot, first);
		std::vector<std::string> argv = sandboxed(entry)
							? with_sandbox(entry, {entry->launcher_cmd})
							: plat::cmdline_split(entry->launcher_cmd);
		if (command_fits(argv)) {
			uint32_t pid = create_process_argv(argv, folder_of(first).c_str(),
							   entry->on_private_desktop);
			if (pid)
				return pid;
		}
	}
	if (!entry->exe_path[0])
		return 0;
	end_running(&snapshot, entry->exe_path);
	std::vector<std::string> argv = with_sandbox(entry, {entry->exe_path});
	if (!command_fits(argv))
		return 0;
	return create_process_argv(argv, entry->work_dir, entry->on_private_desktop);
}

namespace {

/* The start step under the list's mutex; false only when the program fails
 * the path check. */
bool restart_locked(game_info *entry)
{
	if (!path_check(entry))
		return false;
	/* Decided under the list's lock, as the clean-up at the visit's end
	 * is: a launch that comes after that clean-up starts nothing. */
	if (game_visit_over(entry)) {
		blog(LOG_INFO, "restart_process:%s not started: the guest's visit is over", entry->name);
		entry->launch_state = GAME_LAUNCH_IDLE;
		return true;
	}
	find_game_process(entry);
	bool started = true;
	if (entry->pid == 0) {
		if (!entry->token[0] || !entry->cloud_save_supported) {
			remember_pid(entry, launch_direct(entry));
			started = entry->pid != 0;
		} else {
			started = launch_via_launcher(entry);
		}
	}
	if (started) {
		entry->launch_state = GAME_LAUNCH_LAUNCHED;
	} else {
		blog(LOG_WARNING, "restart_process:%s did not start", entry->name);
		entry->launch_state = GAME_LAUNCH_IDLE;
	}
	return true;
}

} // namespace

bool restart_process(const char *hash_name)
{
	game_list_lock();
	int i = game_list_find_hash_name_locked(hash_name);
	bool ok = i < 0 || restart_locked(game_list_at_locked((size_t)i));
	game_list_unlock();
	return ok;
}

bool launch_game(const char *hash_name, const char *token, char *icon_hash_out, const char *visit)
{
	game_list_lock();
	int i = game_list_find_hash_name_locked(hash_name);
	if (i < 0) {
		game_list_unlock();
		return false;
	}
	game_info *entry = game_list_at_locked((size_t)i);
	blog(LOG_INFO, "launch_game:%s", entry->name);
	/* A game that cannot start is refused before anything is prepared for
	 * it: no desktop switch, no hidden windows, no scene, no launcher. */
	bool missing = !path_check(entry);
	if (missing || game_cannot_start(entry)) {
		game_list_unlock();
		if (missing)
			paired_host_foreach_timed(report_error_word, (void *)"path_error");
		return false;
	}
	/* A game meant for the private desktop never starts on the owner's:
	 * without that desktop the launch is refused as a whole. */
	if (!prepare_game_desktop(entry) && is_secure_mode() && meant_for_private_desktop(entry)) {
		game_list_unlock();
		blog(LOG_WARNING, "launch_game:%s not started: no private desktop", entry->name);
		paired_host_foreach_timed(report_error_word, (void *)"desktop_lock");
		return false;
	}
	if (is_secure_mode())
		hide_windows();

	size_t token_len = token ? strlen(token) : 0;
	if (token_len >= sizeof entry->token) {
		blog(LOG_WARNING, "launch_game: a token of %zu characters is too long; ignored", token_len);
		token_len = 0;
	}
	memcpy(entry->token, token_len ? token : "", token_len);
	entry->token[token_len] = '\0';
	/* The visit is the launch's from the same step on: the launch thread
	 * never sees the visit of a launch before it. */
	snprintf(entry->visit, sizeof entry->visit, "%s", visit ? visit : "");
	entry->visit_ended = false;

	if (entry->launch_state != GAME_LAUNCH_LAUNCHING) {
		launch_request *request = new (std::nothrow) launch_request;
		if (request) {
			request->id = ++last_launch_id;
			snprintf(request->hash_name, sizeof request->hash_name, "%s", entry->hash_name);
		}
		pthread_attr_t attr;
		pthread_attr_init(&attr);
		pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
		if (request && pthread_create(&entry->launch_thread, &attr, launch_thread, request) == 0) {
			entry->launch_state = GAME_LAUNCH_LAUNCHING;
			entry->launch_id = request->id;
		} else {
			delete request;
		}
		pthread_attr_destroy(&attr);
	}
	memcpy(icon_hash_out, entry->icon_hash, sizeof entry->icon_hash);

	/* The scene switch runs without the list's lock: libobs may call back
	 * into the list from its source signals. */
	obs_scene_t *scene = entry->scene ? obs_scene_get_ref(entry->scene) : nullptr;
	uint32_t kind = entry->capture_kind;
	bool on_private = entry->on_private_desktop;
	game_list_unlock();
	if (scene) {
		show_game_scene(scene, kind, on_private);
		obs_scene_release(scene);
	}
	return true;
}
