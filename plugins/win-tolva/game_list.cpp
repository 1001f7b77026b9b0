/* game_list: the games taken from the host's scenes, their launch files,
 * icon hashes and the service's game data. */
#include "game_list.h"

#include "game_launch.h"
#include "launch_file.h"
#include "md5.h"
#include "rtsp_output.h"
#include "secure_mode.h"
#include "service_client.h"
#include "settings_push.h"
#include "stoppable_thread.h"

#include <obs-module.h>
#include <util/darray.h>
#include <util/dstr.h>
#include <util/platform.h>

#include <glib.h>

#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

// Guards games and config_dir; the *_locked functions and launcher_ini_write expect their caller
// to hold it.
pthread_mutex_t list_mutex = PTHREAD_MUTEX_INITIALIZER;
// Entries are stored by value, so da_push_back and da_erase may move them: a game_info pointer
// into the array is only good while the mutex stays held and the list is not changed.
DARRAY(struct game_info) games;
std::string config_dir; /* the module's configuration folder, under the mutex */
// Makes the first apply_scene_order run path_check_all and start the icon report thread, and no
// later call do it again.
volatile bool scene_order_applied;
/* Seconds between icon reports when none is asked for. */
const int icon_report_interval = 21600;
/* The icon report thread, stopped and joined when the module goes (a report
 * on the network ends with the service client's requests); a wake asks for a
 * report. Never destroyed (see stoppable_thread.h). The first report is due
 * at once. */
stoppable_thread &icon_report = *new stoppable_thread{.woken = true};

/* Copies src when it fits; logs and refuses it otherwise. */
bool field_set(char *dst, const char *src, const char *what)
{
	// A value of 259 bytes fits with its terminator in a GAME_FIELD_MAX field; 260 or more is
	// refused and dst is left as it was.
	size_t len = strlen(src);
	if (len >= GAME_FIELD_MAX) {
		blog(LOG_WARNING, "game_list: %s of %zu bytes is too long; refused", what, len);
		return false;
	}
	memcpy(dst, src, len + 1);
	return true;
}

/* A name that becomes a file name is one path segment. */
bool safe_segment(const char *s)
{
	// Rejects empty names, "." and "..", and any name with a '/' or '\\': "a.b" passes, "../x" and
	// "sub/x" do not.
	return *s && strcmp(s, ".") != 0 && strcmp(s, "..") != 0 && !strchr(s, '/') &&
	       !strchr(s, '\\');
}

std::string icon_cache_dir()
{
	char *dir = os_get_config_path_ptr("brivak/cache/icons/");
	std::string s = dir ? dir : "";
	bfree(dir);
	// Trailing slashes are dropped so that icon_file_path adds exactly one; a lone "/" is kept.
	while (s.size() > 1 && s.back() == '/')
		s.pop_back();
	return s;
}

std::string icon_file_path(const char *hash_name)
{
	return icon_cache_dir() + "/" + hash_name + ".png";
}

int find_scene_locked(obs_scene_t *scene)
{
	// Matches by scene pointer; the caller holds the mutex.
	for (size_t i = 0; i < games.num; i++)
		if (games.array[i].scene == scene)
			return (int)i;
	return -1;
}

void replace_all(std::string &s, const char *from, const char *to)
{
	size_t flen = strlen(from), tlen = strlen(to);
	// The search goes on after the inserted text, so a replacement that holds `from` (the '&' of
	// "&amp;") is not matched again: "a&b" becomes "a&amp;b" once.
	for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + tlen))
		s.replace(at, flen, to);
}

std::string xml_escape(const char *text)
{
	std::string s = text;
	// '&' is escaped first so that the '&' of the entities added later is not escaped again: "<"
	// gives "&lt;", not "&amp;lt;".
	replace_all(s, "&", "&amp;");
	replace_all(s, "\"", "&quot;");
	replace_all(s, "'", "&apos;");
	replace_all(s, "<", "&lt;");
	replace_all(s, ">", "&gt;");
	return s;
}

/* Splits the service's "command|extra executables" value; true when it has
 * a second part. */
bool split_overide(const char *value, std::string *first, std::string *second)
{
	// "cmd|a.exe;b.exe|more" gives "cmd" and "a.exe;b.exe" and drops the rest; "cmd" alone returns
	// false and leaves second as it was; "cmd|" gives an empty second part and true.
	const char *bar = strchr(value, '|');
	if (!bar) {
		*first = value;
		return false;
	}
	*first = std::string(value, (size_t)(bar - value));
	const char *next = strchr(bar + 1, '|');
	*second = next ? std::string(bar + 1, (size_t)(next - bar - 1)) : std::string(bar + 1);
	return true;
}

// Carries the entry being built, the scene's name and the refusal flag through
// obs_scene_enum_items to each item.
struct scan_state {
	game_info *info;
	const char *scene_name;
	bool refused; /* a value did not fit */
};

// Returns true for every item so that the walk covers the whole scene; when several capture items
// are present, the last one to set a field decides it.
bool game_info_scan_item(obs_scene_t *, obs_sceneitem_t *item, void *param)
{
	scan_state *st = (scan_state *)param;
	game_info *info = st->info;
	obs_source_t *src = obs_sceneitem_get_source(item);
	const char *id = obs_source_get_id(src);
	if (!id)
		return true;
	if (strcmp(id, "monitor_capture") == 0) {
		info->capture_kind = GAME_CAPTURE_MONITOR;
		return true;
	}
	if (strcmp(id, "game_capture") != 0)
		return true;

	// The scene name becomes the hash name for every game capture, even one whose window setting
	// fails to parse.
	if (!field_set(info->hash_name, st->scene_name, "scene name"))
		st->refused = true;
	obs_data_t *settings = obs_source_get_settings(src);
	window_setting ws;
	if (parse_window_setting(obs_data_get_string(settings, "window"), &ws)) {
		// The path is checked as a whole because two fields that each fit can still be too long
		// together: a 200-byte folder and a 100-byte executable are refused.
		std::string exe_path = std::string(ws.folder) + "/" + ws.executable;
		if (!field_set(info->exe_path, exe_path.c_str(), "game path")) {
			st->refused = true;
		} else {
			// These copies fit: parse_window_setting has already limited each field to
			// GAME_FIELD_MAX bytes, the size of the entry's own fields.
			strcpy(info->name, ws.title[0] ? ws.title : ws.executable);
			strcpy(info->exe_name, ws.executable);
			strcpy(info->work_dir, ws.folder);
			strcpy(info->launcher_cmd, ws.launcher_cmd);
			strcpy(info->extra_exe_name, ws.extra_exe_name);
			info->capture_kind = GAME_CAPTURE_GAME;
		}
	}
	obs_data_release(settings);
	return true;
}

/* Builds the entry of a scene; false when it is not valid. */
bool game_info_from_scene(obs_scene_t *scene, game_info *info)
{
	// Zeroing leaves every string empty, pid 0, the launch idle, no capture kind and no scene,
	// which the steps below rely on.
	memset(info, 0, sizeof *info);
	obs_source_t *scene_source = obs_scene_get_source(scene);
	const char *scene_name = obs_source_get_name(scene_source);
	if (!scene_name)
		return false;
	scan_state st = {info, scene_name, false};
	obs_scene_enum_items(scene, game_info_scan_item, &st);
	if (st.refused)
		return false;
	// A scene without a usable game capture is still listed, under its own name, with hash name
	// "0".
	if (!info->exe_path[0]) {
		if (!field_set(info->name, scene_name, "scene name"))
			return false;
		strcpy(info->hash_name, "0");
		info->capture_kind = GAME_CAPTURE_NONE;
	}
	obs_data_t *settings = obs_source_get_settings(scene_source);
	info->privacy = obs_data_get_bool(settings, "privacy");
	info->sandboxie = obs_data_get_bool(settings, "sandboxie");
	obs_data_release(settings);
	// A launcher command that contains "steam.exe" in any case turns privacy on, whatever the
	// scene's setting says.
	if (strcasestr(info->launcher_cmd, "steam.exe"))
		info->privacy = true;
	// The hash name becomes part of the launch file's and the icon's file names, so it must be a
	// single path segment; "0" passes.
	if (!safe_segment(info->hash_name)) {
		blog(LOG_WARNING, "game_list: a scene name that is no plain file name is refused");
		return false;
	}
	// "launcher/" and ".ini" add 13 bytes, so a hash name of up to 246 bytes fits in ini_path: 246
	// + 13 = 259, while 247 would reach 260.
	if (strlen(info->hash_name) + strlen("launcher/.ini") >= GAME_FIELD_MAX) {
		blog(LOG_WARNING, "game_list: a scene name too long for its launch file is refused");
		return false;
	}
	// The entry is refused when its name is still empty.
	return info->name[0] != '\0';
}

/* Appends the entry and writes its launch file; under the mutex. */
void launcher_ini_write(const game_info *info)
{
	// A copy, so that the caller's entry stays unchanged when the icon hash and launch file path
	// are filled in.
	game_info entry = *info;
	game_icon_hash(&entry);
	std::string ini_path = std::string("launcher/") + entry.hash_name + ".ini";
	strcpy(entry.ini_path, ini_path.c_str()); /* fits: checked with the scene name */
	da_push_back(games, &entry);
	// Points into the array and is used only while the caller still holds the mutex.
	game_info *added = &games.array[games.num - 1];

	char path[4096];
	// Without a configuration folder, or with a path that does not fit, the entry stays listed
	// with no launch file.
	if (!game_config_path(added->ini_path, path, sizeof path))
		return;
	launch_file *f = launch_file_open(path);
	if (!f) {
		blog(LOG_WARNING, "game_list: cannot read %s", added->ini_path);
		return;
	}
	launch_file_set_string(f, "info", "name", added->name);
	launch_file_set_string(f, "info", "appid", added->hash_name);
	launch_file_set_string(f, "info", "icon_hash", added->icon_hash);
	launch_file_set_string(f, "info", "icon_path", icon_file_path(added->hash_name).c_str());
	launch_file_set_string(f, "info", "exe_path", added->exe_path);
	launch_file_set_string(f, "info", "launcher_cmd", added->launcher_cmd);
	launch_file_set_bool(f, "info", "privacy", added->privacy);
	launch_file_set_bool(f, "info", "sandboxie", added->sandboxie);
	// These are read back from the file with false and 0 as defaults, so the values the service's
	// data wrote earlier are kept when the scene is added again.
	added->cloud_save_supported = launch_file_get_bool(f, "cloud_save", "supported", false);
	added->gamedb_id = (int32_t)launch_file_get_int(f, "cloud_save", "gamedb_id", 0);
	added->hidden = launch_file_get_bool(f, "info", "hidden", false);
	if (!launch_file_save(f))
		blog(LOG_WARNING, "game_list: cannot write %s", added->ini_path);
	launch_file_close(f);
}

/* Reports the games' icon hashes at start, when asked and every six
 * hours; the reply may carry game data. A report asked for while one is on
 * its way is made after it. */
void icon_report_thread(struct stoppable_thread *self)
{
	for (;;) {
		/* A request or the six hours: either way a report. */
		bool asked;
		// Returns true once the thread is asked to stop; otherwise it returns when woken or after
		// six hours.
		if (stoppable_thread_wait(self, std::chrono::seconds(icon_report_interval), &asked))
			return;
		struct dstr hashes = {};
		// The hashes are gathered under the list's mutex inside game_list_icon_hashes, before the
		// report is built.
		game_list_icon_hashes(&hashes);
		obs_data_t *body = obs_data_create();
		obs_data_set_string(body, "icon_hashes", hashes.array ? hashes.array : "");
		dstr_free(&hashes);
		/* Nothing of libobs' is held while the report waits on the network. */
		std::string json = obs_data_get_json(body);
		obs_data_release(body);
		game_reporter(json.c_str());
		/* At most one report a second. */
		if (stoppable_thread_wait(self, std::chrono::seconds(1)))
			return;
	}
}

void icon_report_start(void)
{
	// A failed start is only logged, so no reports are made.
	if (!stoppable_thread_start(&icon_report, icon_report_thread))
		blog(LOG_WARNING, "game_list: cannot start the icon report thread");
}

} // namespace

bool service_exe_names_valid(const char *names)
{
	std::string s = names;
	for (size_t at = 0;;) {
		size_t semi = s.find(';', at);
		// Each piece between ';' must be a plain name: "a.exe;b.exe" passes, while "", "a.exe;"
		// and "a;;b" fail on an empty piece.
		std::string name = s.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
		if (!safe_segment(name.c_str()))
			return false;
		if (semi == std::string::npos)
			return true;
		at = semi + 1;
	}
}

void window_field_decode(const char *field, char *out, size_t size)
{
	std::string s = field;
	// "#3A" goes first so that an encoded '#' followed by "3A" survives: "#223A" becomes "#3A",
	// not ":".
	replace_all(s, "#3A", ":");
	replace_all(s, "#22", "#");
	snprintf(out, size, "%s", s.c_str());
}

bool parse_window_setting(const char *value, struct window_setting *out)
{
	memset(out, 0, sizeof *out);
	if (!value)
		return false;
	std::vector<std::string> fields;
	const char *start = value;
	for (const char *p = value;; p++) {
		// Splits on every raw ':' and keeps empty fields, so any ':' inside a field, such as a
		// drive letter, must arrive encoded as "#3A".
		if (*p == ':' || *p == '\0') {
			fields.emplace_back(start, (size_t)(p - start));
			if (*p == '\0')
				break;
			start = p + 1;
		}
	}
	// "Title:C#3A/Games:game.exe" has exactly three fields and passes this check; "C:/x" alone
	// would give only two.
	if (fields.size() < 3)
		return false;
	char *targets[] = {out->title, out->folder, out->executable, out->launcher_cmd,
			   out->extra_exe_name};
	for (size_t i = 0; i < fields.size() && i < 5; i++) {
		/* Decoding only shortens a field. */
		if (fields[i].size() >= GAME_FIELD_MAX * 3) {
			blog(LOG_WARNING, "game_list: a window setting field is too long; refused");
			return false;
		}
		char decoded[GAME_FIELD_MAX * 3];
		window_field_decode(fields[i].c_str(), decoded, sizeof decoded);
		if (!field_set(targets[i], decoded, "window setting field"))
			return false;
	}
	// Fields past the fifth are ignored; an empty title, launcher command or extra field is
	// allowed.
	return out->folder[0] && out->executable[0];
}

void game_session_init_at(const char *dir)
{
	std::string launcher_dir = std::string(dir) + "/launcher";
	// The launch files go in this folder, so it is made before any entry is added.
	os_mkdirs(launcher_dir.c_str());
	pthread_mutex_lock(&list_mutex);
	config_dir = dir;
	pthread_mutex_unlock(&list_mutex);
}

void game_session_init(void)
{
	char *dir = obs_module_get_config_path(obs_current_module(), "");
	if (dir) {
		std::string d = dir;
		// Trailing slashes are dropped because game_config_path puts one '/' between the folder
		// and the relative path.
		while (d.size() > 1 && d.back() == '/')
			d.pop_back();
		game_session_init_at(d.c_str());
		bfree(dir);
	}
	/* The default desktop is the one the host runs on now. */
	std::string desktop;
	default_desktop_get(&desktop);
}

void game_session_cleanup(void)
{
	std::vector<obs_scene_t *> scenes;
	// The scenes are only collected under the mutex; obs_scene_release runs after it is dropped,
	// so no release happens while the list is locked.
	pthread_mutex_lock(&list_mutex);
	for (size_t i = 0; i < games.num; i++)
		if (games.array[i].scene)
			scenes.push_back(games.array[i].scene);
	da_free(games);
	pthread_mutex_unlock(&list_mutex);
	for (obs_scene_t *scene : scenes)
		obs_scene_release(scene);
	secure_mode_session_cleanup();
}

bool game_config_path(const char *relative, char *out, size_t size)
{
	// An empty config_dir means no session has been started yet, so no path can be built.
	if (config_dir.empty())
		return false;
	int n = snprintf(out, size, "%s/%s", config_dir.c_str(), relative);
	// A result of n bytes fits only when n < size: with 4096 bytes a 4095-byte path fits and a
	// 4096-byte one is refused.
	return n > 0 && (size_t)n < size;
}

bool add_game_info_by_scene(obs_scene_t *scene)
{
	obs_source_t *source = obs_scene_get_source(scene);
	// A quick check that avoids reading the scene's settings when it is already listed; the final
	// check follows under the mutex.
	if (!source || obs_source_removed(source) || game_list_find_scene(scene) >= 0)
		return false;
	game_info info;
	if (!game_info_from_scene(scene, &info))
		return false;
	blog(LOG_INFO, "add_game_info_by_scene:%s", info.name);
	// The reference is taken before locking; NULL means the scene is already going away.
	obs_scene_t *ref = obs_scene_get_ref(scene);
	if (!ref)
		return false;
	info.scene = ref;
	pthread_mutex_lock(&list_mutex);
	// Checked again under the mutex because another thread may have added the same scene since the
	// first check; the spare reference is then released.
	bool added = find_scene_locked(scene) < 0;
	if (added)
		launcher_ini_write(&info);
	pthread_mutex_unlock(&list_mutex);
	if (!added)
		obs_scene_release(ref);
	return added;
}

void remove_game_info_by_scene(obs_scene_t *scene)
{
	pthread_mutex_lock(&list_mutex);
	int i = find_scene_locked(scene);
	if (i >= 0) {
		blog(LOG_INFO, "remove_game_info_by_scene:%s", games.array[i].name);
		// Later entries move down one place, so indices taken earlier no longer hold.
		da_erase(games, (size_t)i);
	}
	pthread_mutex_unlock(&list_mutex);
	// Releases the list's reference after unlocking, as game_session_cleanup does.
	if (i >= 0)
		obs_scene_release(scene);
}

int game_list_find_scene(obs_scene_t *scene)
{
	pthread_mutex_lock(&list_mutex);
	// The index may be out of date as soon as the mutex is released.
	int i = find_scene_locked(scene);
	pthread_mutex_unlock(&list_mutex);
	return i;
}

void apply_scene_order(obs_data_t *settings)
{
	obs_data_array_t *order = obs_data_get_array(settings, "scene_order");
	if (!order)
		return;
	pthread_mutex_lock(&list_mutex);
	size_t count = obs_data_array_count(order);
	// Each listed name is swapped into position i: [A,B,C] with order [C,A] becomes [C,B,A] and
	// then [C,A,B]. Names that match no entry change nothing, and unlisted entries fill the
	// remaining places.
	for (size_t i = 0; i < count; i++) {
		obs_data_t *item = obs_data_array_item(order, i);
		const char *name = obs_data_get_string(item, "name");
		// Matched by display name, and only the first entry with that name moves.
		for (size_t j = 0; j < games.num; j++) {
			if (strcmp(games.array[j].name, name) != 0)
				continue;
			if (j != i && i < games.num)
				da_swap(games, i, j);
			break;
		}
		obs_data_release(item);
	}
	pthread_mutex_unlock(&list_mutex);
	obs_data_array_release(order);
	// The first ordering means the list is complete, so the paths are checked and icon reports
	// begin.
	if (!scene_order_applied) {
		path_check_all();
		icon_report_start();
		scene_order_applied = true;
	}
	// Removed so that the same order is not applied again from these settings.
	obs_data_erase(settings, "scene_order");
}

void game_list_foreach(game_list_callback callback, void *param)
{
	pthread_mutex_lock(&list_mutex);
	for (size_t i = 0; i < games.num; i++) {
		game_info *entry = &games.array[i];
		// Missing icon hashes are worked out lazily, for example when the icon file appeared after
		// the entry was added.
		if (!entry->icon_hash[0])
			game_icon_hash(entry);
		// A launch that is in progress or done but has no pid yet is looked for again before the
		// callback sees the entry.
		if (entry->pid == 0 && entry->launch_state != GAME_LAUNCH_IDLE)
			find_game_process(entry);
		std::string escaped = xml_escape(entry->name);
		callback(param, escaped.c_str(), entry);
	}
	pthread_mutex_unlock(&list_mutex);
}

bool game_list_get(const char *hash_name, struct game_info *out)
{
	pthread_mutex_lock(&list_mutex);
	int i = game_list_find_hash_name_locked(hash_name);
	// The whole entry is copied; its scene pointer carries no reference of its own, so the caller
	// must not release it.
	if (i >= 0)
		*out = games.array[i];
	pthread_mutex_unlock(&list_mutex);
	return i >= 0;
}

size_t game_list_count(void)
{
	pthread_mutex_lock(&list_mutex);
	size_t n = games.num;
	pthread_mutex_unlock(&list_mutex);
	return n;
}

void game_icon_path(const char *hash_name, char *out)
{
	pthread_mutex_lock(&list_mutex);
	int i = game_list_find_hash_name_locked(hash_name);
	if (i >= 0) {
		std::string path = icon_file_path(games.array[i].hash_name);
		// When the entry is missing or the path is 260 bytes or longer, out is left as it was.
		if (path.size() < GAME_FIELD_MAX)
			memcpy(out, path.c_str(), path.size() + 1);
	}
	pthread_mutex_unlock(&list_mutex);
}

void request_icon_report(void)
{
	stoppable_thread_wake(&icon_report);
}

void game_list_resume_icon_report(void)
{
	stoppable_thread_resume(&icon_report);
}

void game_list_stop_icon_report(void)
{
	stoppable_thread_stop(&icon_report);
}

void game_list_icon_hashes(struct dstr *out)
{
	// Starts from an empty string so that out is set even for an empty list.
	dstr_copy(out, "");
	pthread_mutex_lock(&list_mutex);
	for (size_t i = 0; i < games.num; i++) {
		dstr_cat(out, games.array[i].icon_hash);
		// Entries without an icon give empty segments: hashes "h1", "" and "h3" give "h1||h3"; no
		// missing hash is worked out here.
		if (i + 1 < games.num)
			dstr_cat(out, "|");
	}
	pthread_mutex_unlock(&list_mutex);
}

void game_icon_hash(struct game_info *entry)
{
	std::string path = icon_file_path(entry->hash_name);
	gchar *bytes = nullptr;
	gsize len = 0;
	// A missing or unreadable icon leaves icon_hash as it was, and so does an empty file.
	if (!g_file_get_contents(path.c_str(), &bytes, &len, nullptr))
		return;
	if (len > 0) {
		char md5[33];
		md5_hex(bytes, len, md5);
		// 32 hex digits and a terminator fit in the field.
		snprintf(entry->icon_hash, sizeof entry->icon_hash, "%s", md5);
	}
	g_free(bytes);
}

void game_list_apply_gamedb(obs_data_t *item, gamedb_writer writer)
{
	// NULL marks the end of the service's data: the host is then told which scenes need new
	// settings.
	if (!item) {
		notify_scene_should_update();
		return;
	}
	const char *icon_hash = obs_data_get_string(item, "icon_hash");
	bool cloud = obs_data_get_bool(item, "cloud_save_enabled");
	bool hidden = obs_data_get_bool(item, "hidden");
	int32_t gamedb_id = (int32_t)obs_data_get_int(item, "gamedb_id");
	const char *overide = obs_data_get_string(item, "launcher_cmd_overide");

	pthread_mutex_lock(&list_mutex);
	for (size_t i = 0; i < games.num; i++) {
		game_info *entry = &games.array[i];
		if (!entry->icon_hash[0])
			game_icon_hash(entry);
		// Every entry with the same icon hash takes the item's values, and each of their launch
		// files is written.
		if (strcmp(entry->icon_hash, icon_hash) != 0)
			continue;
		entry->cloud_save_supported = cloud;
		entry->hidden = hidden;
		entry->gamedb_id = gamedb_id;
		if (writer)
			writer(item, entry->ini_path);
		std::string first, second;
		// An empty override leaves the entry's override and extra executables as they were; the
		// first part is stored even when the executable names are rejected.
		if (*overide) {
			bool has_second = split_overide(overide, &first, &second);
			field_set(entry->launcher_cmd_overide, first.c_str(), "launcher command override");
			if (has_second && service_exe_names_valid(second.c_str())) {
				if (field_set(entry->extra_exe_name, second.c_str(), "extra executables"))
					entry->extra_exe_from_service = true;
			} else if (has_second) {
				blog(LOG_WARNING, "game_list: the service named executables that are "
						  "no plain file names; ignored");
			}
		}
	}
	pthread_mutex_unlock(&list_mutex);
}

void launcher_ini_write_gamedb(obs_data_t *item, const char *ini_path)
{
	char path[4096];
	if (!game_config_path(ini_path, path, sizeof path))
		return;
	launch_file *f = launch_file_open(path);
	if (!f)
		return;
	bool cloud = obs_data_get_bool(item, "cloud_save_enabled");
	launch_file_set_bool(f, "info", "hidden", obs_data_get_bool(item, "hidden"));
	launch_file_set_bool(f, "cloud_save", "supported", cloud);
	// The file's gamedb_id takes the item's "id" key.
	launch_file_set_int(f, "cloud_save", "gamedb_id", obs_data_get_int(item, "id"));
	if (cloud) {
		// Each pair maps a launch file key to the key it is read from in the service's item.
		static const char *const keys[][2] = {
			{"intro_url", "intro_url"},         {"cloud_dir", "cloud_save_path"},
			{"local_dir", "local_save_path"},   {"file_pattern", "save_file_pattern"},
			{"perfect_save_url", "perfect_save_url"}, {"patch_url", "patch_url"},
		};
		for (const auto &k : keys)
			launch_file_set_string(f, "cloud_save", k[0], obs_data_get_string(item, k[1]));
		const char *overide = obs_data_get_string(item, "launcher_cmd_overide");
		std::string first, second;
		if (*overide) {
			bool has_second = split_overide(overide, &first, &second);
			launch_file_set_string(f, "cloud_save", "launcher_cmd_overide", first.c_str());
			if (has_second && service_exe_names_valid(second.c_str()))
				launch_file_set_string(f, "cloud_save", "extra_exe_name", second.c_str());
		}
	}
	if (!launch_file_save(f))
		blog(LOG_WARNING, "game_list: cannot write %s", ini_path);
	launch_file_close(f);
}

void notify_scene_should_update(void)
{
	obs_output_t *output = rtsp_output_get_current();
	// Without a current RTSP output there is no one to tell.
	if (!output)
		return;
	obs_data_array_t *info = obs_data_array_create();
	pthread_mutex_lock(&list_mutex);
	for (size_t i = 0; i < games.num; i++) {
		const game_info *entry = &games.array[i];
		// Only entries that received an override are listed.
		if (!entry->launcher_cmd_overide[0])
			continue;
		obs_data_t *item = obs_data_create();
		obs_data_set_string(item, "hash_name", entry->hash_name);
		obs_data_set_string(item, "launcher_cmd_overide", entry->launcher_cmd_overide);
		obs_data_set_string(item, "extra_exe_name", entry->extra_exe_name);
		obs_data_array_push_back(info, item);
		obs_data_release(item);
	}
	pthread_mutex_unlock(&list_mutex);
	// Nothing is pushed when no entry has an override.
	if (obs_data_array_count(info) > 0) {
		obs_data_t *settings = obs_data_create();
		obs_data_set_bool(settings, "scene_should_update", true);
		obs_data_set_array(settings, "scene_update_info", info);
		settings_push_output(output, settings);
		obs_data_release(settings);
		blog(LOG_INFO, "notify_scene_should_update");
	}
	obs_data_array_release(info);
}

bool path_check(const struct game_info *entry)
{
	// Entries without a game have no path and always pass.
	if (!entry->exe_path[0] || os_file_exists(entry->exe_path))
		return true;
	blog(LOG_INFO, "path_error:%s", entry->exe_path);
	return false;
}

void path_check_all(void)
{
	int failed = 0;
	pthread_mutex_lock(&list_mutex);
	// Every failing entry is logged with its path; the count follows only when at least one
	// failed.
	for (size_t i = 0; i < games.num; i++)
		if (!path_check(&games.array[i]))
			failed++;
	pthread_mutex_unlock(&list_mutex);
	if (failed)
		blog(310, "path_error_count:%d", failed);
}

void game_list_lock(void)
{
	pthread_mutex_lock(&list_mutex);
}

void game_list_unlock(void)
{
	pthread_mutex_unlock(&list_mutex);
}

int game_list_find_hash_name_locked(const char *hash_name)
{
	// A NULL hash name matches nothing; otherwise the first entry with that name is returned.
	if (!hash_name)
		return -1;
	for (size_t i = 0; i < games.num; i++)
		if (strcmp(games.array[i].hash_name, hash_name) == 0)
			return (int)i;
	return -1;
}

struct game_info *game_list_at_locked(size_t index)
{
	// nullptr for an index past the end; the pointer is good only while the mutex stays held.
	return index < games.num ? &games.array[index] : nullptr;
}

size_t game_list_count_locked(void)
{
	return games.num;
}
