/* paired_hosts: the trusted clients and paired.ini. The table, its mutex and
 * the match code live for the whole process (the SIP thread may still look
 * entries up after the servers have stopped), so they are kept outside
 * libobs' allocator, whose count must be 0 at shutdown. */
#include "paired_hosts.h"

#include <obs-module.h>
#include <util/config-file.h>
#include <util/dstr.h>

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Guards the table; save_mutex may be held around it, but no code takes save_mutex while holding
// it.
pthread_mutex_t table_mutex = PTHREAD_MUTEX_INITIALIZER;
// Purges in find_locked swap survivors around, so an entry's position is not stable from one call
// to the next.
std::vector<struct paired_host> table;

/* Saves are serialised among themselves; the table is locked only while its
 * permanent entries are copied into the file's settings. */
pthread_mutex_t save_mutex = PTHREAD_MUTEX_INITIALIZER;
std::string ini_path; /* under save_mutex */

pthread_mutex_t code_mutex = PTHREAD_MUTEX_INITIALIZER;
std::string match_code; /* under code_mutex; empty: none */
int wrong_codes;        /* under code_mutex: wrong codes in a row */

int64_t real_clock(void)
{
	return (int64_t)time(nullptr);
}

int64_t (*volatile clock_fn)(void) = real_clock;

// Seconds after its end at which a time-limited entry is dropped by the next lookup; permanent
// entries are never dropped here.
const int64_t purge_after = 7200;

/* The lookup of paired_host_find with the table locked. */
int find_locked(const char *uuid, struct paired_host *out, int64_t now)
{
	int result = 0;
	size_t removed = 0;
	// The walk goes from the back so a purged entry can be swapped with table[size-1-removed].
	// That slot was already visited and kept, so nothing is skipped, and the removed entries
	// collect at the tail, which the resize cuts off.
	for (size_t i = table.size(); i-- > 0;) {
		struct paired_host *e = &table[i];
		// Seconds past the entry's end, negative while it runs. Example: add_time 1000, duration
		// 600, now 1500 gives late -100 and result 1; now 8800 gives 7200, result -1, and the
		// entry is purged.
		int64_t late = now - e->add_time - e->duration;
		if (strcmp(e->uuid, uuid) == 0) {
			// With duplicate uuids the match visited last, the lowest index, decides the result
			// and the copy; the copy is taken before the purge may move the entry.
			result = e->duration < 0 ? 2 : (late < 0 ? 1 : -1);
			if (out)
				*out = *e;
		}
		if (e->duration >= 0 && late >= purge_after) {
			std::swap(*e, table[table.size() - 1 - removed]);
			removed++;
		}
	}
	table.resize(table.size() - removed);
	return result;
}

void copy_text(char *dst, size_t size, const char *src)
{
	size_t n = strlen(src);
	// On truncation the cut backs off over UTF-8 continuation bytes. Example: size 4 and "ab"
	// followed by a three-byte character: n starts at 3, src[3] is a continuation byte, so n
	// becomes 2 and dst is "ab".
	if (n >= size) {
		n = size - 1;
		while (n > 0 && ((unsigned char)src[n] & 0xC0) == 0x80)
			n--; /* never end inside a UTF-8 sequence */
	}
	memcpy(dst, src, n);
	dst[n] = 0;
}

/* A file private to the user, empty, at `path`; false when it cannot be made. */
bool create_private(const char *path)
{
	// O_TRUNC empties a leftover temporary file; the mode argument applies only when the file is
	// created, so fchmod forces 0600 on one that already existed.
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0)
		return false;
	bool ok = fchmod(fd, 0600) == 0;
	close(fd);
	return ok;
}

bool fsync_path(const char *path)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	// The written temporary file is flushed to disk before it is renamed over paired.ini; a failed
	// flush fails the save.
	bool ok = fsync(fd) == 0;
	close(fd);
	return ok;
}

/* Writes the permanent entries to a private temporary file and renames it
 * over paired.ini, so a failed save never loses the stored table. */
void save_locked(const char *path)
{
	struct dstr tmp = {};
	dstr_printf(&tmp, "%s.tmp", path);
	// The temporary file is made empty and private before the config writer opens it; if that
	// fails the save stops and paired.ini is untouched.
	config_t *cfg = create_private(tmp.array) ? config_create(tmp.array) : nullptr;
	if (!cfg) {
		blog(LOG_WARNING, "paired hosts: cannot create %s", tmp.array);
		dstr_free(&tmp);
		return;
	}
	// The table lock covers only the copy into the settings; creating and writing the file happen
	// outside it.
	pthread_mutex_lock(&table_mutex);
	for (size_t i = 0; i < table.size(); i++) {
		const struct paired_host *e = &table[i];
		// Only permanent entries reach the file; time-limited ones live in memory only.
		if (e->duration != -1)
			continue;
		char section[32];
		// Sections are named after the table index, unique within one save; gaps left by skipped
		// entries are harmless since loading walks every section.
		snprintf(section, sizeof(section), "host_%zu", i);
		config_set_string(cfg, section, "uuid", e->uuid);
		config_set_int(cfg, section, "add_time", e->add_time);
		config_set_string(cfg, section, "name", e->name);
	}
	pthread_mutex_unlock(&table_mutex);
	int rc = config_save(cfg);
	config_close(cfg);
	// The rename happens only after a successful save and flush; on any failure the temporary file
	// is deleted and paired.ini keeps its old contents.
	if (rc != CONFIG_SUCCESS || !fsync_path(tmp.array) || rename(tmp.array, path) != 0) {
		blog(LOG_WARNING, "paired hosts: saving %s failed; the file is unchanged", path);
		unlink(tmp.array);
	}
	dstr_free(&tmp);
}

void save(void)
{
	pthread_mutex_lock(&save_mutex);
	// The path is resolved from the module's configuration folder when none is recorded; with no
	// path nothing is saved.
	if (ini_path.empty()) {
		char *path = obs_module_get_config_path(obs_current_module(), "paired.ini");
		ini_path = path ? path : "";
		bfree(path);
	}
	if (!ini_path.empty())
		save_locked(ini_path.c_str());
	pthread_mutex_unlock(&save_mutex);
}

} // namespace

int64_t paired_hosts_now(void)
{
	return clock_fn();
}

void paired_hosts_set_clock(int64_t (*clock)(void))
{
	clock_fn = clock ? clock : real_clock;
}

int paired_host_find(const char *uuid, struct paired_host *out)
{
	pthread_mutex_lock(&table_mutex);
	int result = find_locked(uuid, out, paired_hosts_now());
	pthread_mutex_unlock(&table_mutex);
	return result;
}

bool paired_host_add(const struct paired_host *entry, bool with_save)
{
	pthread_mutex_lock(&table_mutex);
	// The lookup also purges long-ended entries; only an unknown uuid is appended, so one still
	// listed, even ended, blocks the add.
	bool added = find_locked(entry->uuid, nullptr, paired_hosts_now()) == 0;
	if (added)
		table.push_back(*entry);
	pthread_mutex_unlock(&table_mutex);
	// Saved after the table lock is released, since save_locked takes table_mutex itself.
	if (with_save)
		save();
	return added;
}

bool paired_host_update_by_token(const char *text, int64_t duration, uint32_t membership)
{
	if (!text || !*text || duration < 0)
		return false;
	bool changed = false;
	pthread_mutex_lock(&table_mutex);
	int64_t now = paired_hosts_now();
	for (size_t i = table.size(); i-- > 0;) {
		struct paired_host *e = &table[i];
		// Matches every entry whose uuid contains the text, so several can change at once;
		// permanent entries and those with duration 0 are never touched.
		if (e->duration <= 0 || !strstr(e->uuid, text))
			continue;
		// The running time restarts from now. An entry already stamped with this now and duration
		// is left alone and does not count as changed. Nothing is saved here.
		if (e->add_time != now || e->duration != duration) {
			e->add_time = now;
			e->duration = duration;
			e->membership = membership;
			changed = true;
		}
	}
	pthread_mutex_unlock(&table_mutex);
	return changed;
}

bool paired_host_foreach_timed(void (*callback)(void *arg, struct paired_host *entry), void *arg)
{
	bool called = false;
	pthread_mutex_lock(&table_mutex);
	for (size_t i = table.size(); i-- > 0;) {
		struct paired_host *e = &table[i];
		// Only time-limited entries of at least one second not bound to a player; the callback
		// gets a mutable pointer into the table.
		if (e->duration >= 1 && e->player == 0) {
			callback(arg, e);
			called = true;
		}
	}
	pthread_mutex_unlock(&table_mutex);
	return called;
}

void paired_hosts_foreach_secret(void (*callback)(void *arg, const char *secret), void *arg)
{
	pthread_mutex_lock(&table_mutex);
	for (const struct paired_host &e : table) {
		callback(arg, e.uuid);
		if (e.duration >= 0)
			callback(arg, e.name);
	}
	pthread_mutex_unlock(&table_mutex);
	pthread_mutex_lock(&code_mutex);
	// The code is copied under code_mutex and reported after release, so the table and code locks
	// are never held together here.
	std::string code = match_code;
	pthread_mutex_unlock(&code_mutex);
	if (!code.empty())
		callback(arg, code.c_str());
}

bool paired_host_has_live_guest(void)
{
	bool live = false;
	pthread_mutex_lock(&table_mutex);
	int64_t now = paired_hosts_now();
	for (size_t i = 0; i < table.size() && !live; i++) {
		const struct paired_host *e = &table[i];
		// Example: add_time 1000 and duration 600 count as live while now is below 1600.
		live = e->player > 0 && e->add_time + e->duration > now;
	}
	pthread_mutex_unlock(&table_mutex);
	return live;
}

bool load_matched_host(void)
{
	char *path = obs_module_get_config_path(obs_current_module(), "paired.ini");
	bool ok = load_matched_host_from(path);
	bfree(path);
	return ok;
}

bool load_matched_host_from(const char *path)
{
	pthread_mutex_lock(&save_mutex);
	// Recorded before the load, so later saves go to the given path even when opening it fails.
	ini_path = path ? path : "";
	pthread_mutex_unlock(&save_mutex);

	config_t *cfg = nullptr;
	if (path) {
		/* A new file is private to the user: it holds bearer ids. */
		int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
		if (fd >= 0)
			close(fd);
	}
	if (!path || config_open(&cfg, path, CONFIG_OPEN_ALWAYS) != CONFIG_SUCCESS) {
		blog(LOG_WARNING, "load_matched_host: Failed to load string");
		return false;
	}
	size_t sections = config_num_sections(cfg);
	for (size_t i = 0; i < sections; i++) {
		const char *section = config_get_section(cfg, i);
		const char *uuid = config_get_string(cfg, section, "uuid");
		// A uuid that would not fit its field with the NUL is skipped rather than truncated; a
		// long name is truncated instead.
		if (!uuid || !*uuid || strlen(uuid) >= sizeof(((struct paired_host *)nullptr)->uuid))
			continue;
		const char *name = config_get_string(cfg, section, "name");
		struct paired_host e = {};
		copy_text(e.uuid, sizeof(e.uuid), uuid);
		copy_text(e.name, sizeof(e.name), name ? name : "unknown");
		e.add_time = config_get_int(cfg, section, "add_time");
		e.duration = -1;
		e.membership = 2;
		// Every loaded entry is permanent with membership 2. Adding without save keeps this loop
		// from rewriting the file; a uuid already in the table or repeated in the file is ignored.
		paired_host_add(&e, false);
	}
	config_close(cfg);
	return true;
}

void paired_hosts_reset(void)
{
	pthread_mutex_lock(&table_mutex);
	table.clear();
	pthread_mutex_unlock(&table_mutex);
	pthread_mutex_lock(&save_mutex);
	ini_path.clear();
	pthread_mutex_unlock(&save_mutex);
	match_code_clear();
}

bool match_code_is_set(void)
{
	pthread_mutex_lock(&code_mutex);
	bool set = !match_code.empty();
	pthread_mutex_unlock(&code_mutex);
	return set;
}

void match_code_clear(void)
{
	match_code_set(nullptr);
}

void match_code_set(const char *code)
{
	pthread_mutex_lock(&code_mutex);
	std::string next = code ? code : "";
	// Setting the same code again keeps the wrong-code count, so repeating it does not restore
	// tries.
	if (next != match_code)
		wrong_codes = 0;
	match_code = std::move(next);
	pthread_mutex_unlock(&code_mutex);
}

enum match_code_result match_code_take(const char *text)
{
	pthread_mutex_lock(&code_mutex);
	enum match_code_result result;
	if (match_code.empty()) {
		result = MATCH_CODE_NONE;
	} else if (text && match_code == text) {
		match_code.clear();
		wrong_codes = 0;
		result = MATCH_CODE_TAKEN;
	} else if (++wrong_codes >= MATCH_CODE_MAX_WRONG) {
		match_code.clear();
		wrong_codes = 0;
		result = MATCH_CODE_EXHAUSTED;
	} else {
		result = MATCH_CODE_WRONG;
	}
	pthread_mutex_unlock(&code_mutex);
	return result;
}

bool match_code_equals(const char *text)
{
	pthread_mutex_lock(&code_mutex);
	// Unlike match_code_take, this neither counts a wrong code nor clears a right one.
	bool equal = !match_code.empty() && match_code == text;
	pthread_mutex_unlock(&code_mutex);
	return equal;
}
