/* plugin_settings: config.ini in the module's configuration folder and the
 * choice of the built-in endpoint set. */
#include "plugin_settings.h"

#include "service_endpoints.h"

#include <obs-module.h>
#include <util/config-file.h>
#include <util/platform.h>

#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A relative path, so its presence is checked against the process's working directory; when it
// exists the global endpoint set is chosen.
const char *const global_marker = "../../data/global";

/* `fallback` holds the defaults while config.ini cannot be read; `loaded` is
 * filled once from the file and then published through `current`, so no
 * reader ever sees a half-written record. */
plugin_settings fallback_settings;
plugin_settings loaded_settings;
// Null until the first plugin_settings_get, then the fallback record while config.ini cannot be
// read, then loaded_settings.
std::atomic<const plugin_settings *> current{nullptr};
std::mutex load_mutex;

void fill_defaults(plugin_settings *s)
{
	// Zeroing leaves every string empty and every flag false; forced_keyint stays -1 unless the
	// file sets it.
	memset(s, 0, sizeof(*s));
	s->forced_keyint = -1;
	s->leave_secure_mode_seconds = 60;
	if (os_file_exists(global_marker)) {
		s->web_host = TOLVA_GLOBAL_WEB_HOST;
		s->sip_host = TOLVA_GLOBAL_SIP_HOST;
		s->stun_host = TOLVA_GLOBAL_STUN_HOST;
		s->stun_fallback_address = TOLVA_GLOBAL_STUN_FALLBACK;
	} else {
		s->web_host = TOLVA_WEB_HOST;
		s->sip_host = TOLVA_SIP_HOST;
		s->stun_host = TOLVA_STUN_HOST;
		s->stun_fallback_address = TOLVA_STUN_FALLBACK;
	}
}

void read_string(config_t *cfg, const char *section, const char *key, char *field)
{
	const char *v = config_get_string(cfg, section, key);
	// Values of PLUGIN_PATH_MAX bytes or more are ignored and the field keeps its default: 259
	// characters fit with the NUL, 260 do not.
	if (v && strlen(v) < PLUGIN_PATH_MAX)
		strcpy(field, v);
}

bool read_positive(config_t *cfg, const char *section, const char *key)
{
	// Only values above 0 count as on; a negative value reads as off.
	return config_get_int(cfg, section, key) > 0;
}

/* The file holds the SIP password: a new one is created private to the user,
 * and an existing one that others may read is made private when it is ours
 * (otherwise it earns a warning). Only a regular file can be read (libobs'
 * reader aborts the process on a folder). */
bool prepare_file(const char *path)
{
	// A missing file is created empty with mode 0600, and config_open then opens it.
	int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (fd >= 0) {
		close(fd);
		return true;
	}
	// O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG test then rejects.
	fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	struct stat st;
	if (fd < 0)
		return false;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		close(fd);
		return false;
	}
	// Any group or other permission bit counts; the mode is tightened only when the file's owner
	// is the effective user.
	if (st.st_mode & 077) {
		if (st.st_uid == geteuid() && fchmod(fd, 0600) == 0)
			blog(LOG_WARNING, "config.ini was open to other users (mode %03o); it holds "
					  "the SIP password and is now 0600",
			     (unsigned)(st.st_mode & 0777));
		else
			blog(LOG_WARNING,
			     "config.ini is readable by other users; it holds the SIP password");
	}
	close(fd);
	return true;
}

void read_file(config_t *cfg, plugin_settings *s)
{
	read_string(cfg, "network", "local_ip", s->local_ip);
	s->ice_lite_mode = read_positive(cfg, "network", "ice_lite_mode");
	s->reboot_disabled = read_positive(cfg, "reboot", "disabled");
	// force_disabled can only turn reboot off, never back on.
	if (read_positive(cfg, "reboot", "force_disabled"))
		s->reboot_disabled = true;
	// Only a value written in the file replaces -1, so an explicit 0 is kept.
	if (config_has_user_value(cfg, "encoder", "forced_keyint"))
		s->forced_keyint = (int32_t)config_get_int(cfg, "encoder", "forced_keyint");
	s->leave_secure_mode_seconds =
		(int32_t)config_get_int(cfg, "secure", "leave_secure_mode_seconds");
	// 0 falls back to 60; negative values are kept as read.
	if (s->leave_secure_mode_seconds == 0)
		s->leave_secure_mode_seconds = 60;
	s->main_controller_id = (int32_t)config_get_int(cfg, "device", "main_controller_id");
	s->keyboard_id = (int32_t)config_get_int(cfg, "device", "keyboard_id");
	s->multi_seat = (int32_t)config_get_int(cfg, "device", "multi_seat");
	s->disable_local_server = read_positive(cfg, "network", "disable_local_server");
	s->enable_hook_idle = read_positive(cfg, "hook", "enable_hook_idle");
	s->enable_hook_busy = read_positive(cfg, "hook", "enable_hook_busy");
	read_string(cfg, "hook", "hook_idle", s->hook_idle);
	read_string(cfg, "hook", "hook_busy", s->hook_busy);
	s->enable_sandboxie = read_positive(cfg, "sandboxie", "enable_sandboxie");
	read_string(cfg, "sandboxie", "sandboxie_cmdline", s->sandboxie_cmdline);
	read_string(cfg, "network", "sip_password", s->sip_password);
}

} // namespace

bool plugin_settings_read(const char *path, struct plugin_settings *out)
{
	// Defaults come first, so out is complete even when the file cannot be opened.
	fill_defaults(out);
	config_t *cfg = nullptr;
	if (!prepare_file(path) || config_open(&cfg, path, CONFIG_OPEN_EXISTING) != CONFIG_SUCCESS) {
		blog(LOG_WARNING, "config.ini cannot be opened; using the defaults");
		return false;
	}
	read_file(cfg, out);
	config_close(cfg);
	return true;
}

const struct plugin_settings *plugin_settings_get(void)
{
	const plugin_settings *s = current.load(std::memory_order_acquire);
	// The fast path skips the lock once the file was read; this acquire load pairs with the
	// release store below.
	if (s == &loaded_settings)
		return s;

	std::lock_guard<std::mutex> lock(load_mutex);
	// Checked again under the lock, since another thread may have finished the read meanwhile.
	s = current.load(std::memory_order_acquire);
	if (s == &loaded_settings)
		return s;
	// The fallback is filled only when nothing was published yet, so a pointer already handed out
	// is not rewritten.
	if (!s) {
		fill_defaults(&fallback_settings);
		current.store(&fallback_settings, std::memory_order_release);
	}

	obs_module_t *module = obs_current_module();
	char *path = module ? obs_module_get_config_path(module, "config.ini") : nullptr;
	if (!path)
		return &fallback_settings;
	// A call that finds the file unread tries again, so config.ini is read on the first call that
	// can open it.
	bool ok = plugin_settings_read(path, &loaded_settings);
	bfree(path);
	if (!ok)
		return &fallback_settings;
	// Published only after the read completed, so no fast-path reader sees loaded_settings half
	// filled.
	current.store(&loaded_settings, std::memory_order_release);
	return &loaded_settings;
}

const char *plugin_settings_default_web_host(void)
{
	// The compile-time default, independent of the marker file.
	return TOLVA_WEB_HOST;
}

void plugin_settings_reset_for_test(void)
{
	// Taken under the lock so a read already in progress cannot publish after the reset.
	std::lock_guard<std::mutex> lock(load_mutex);
	current.store(nullptr, std::memory_order_release);
}
