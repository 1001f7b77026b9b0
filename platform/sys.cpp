/*
 * Keeps process-wide system state behind one mutex and answers queries from it: a log text,
 * version flags, a monitor list that can stand in for a RandR query, the folder scanned for evdev
 * devices, a switch that holds the device probe, and one privilege step set to fail with a chosen
 * error. Each setter replaces what the matching getter reads, so a setter called before a query
 * decides its answer, and sys_reset_monitors sends monitor queries back to the live X server.
 * Monitor names come from the RandR outputs of the default desktop's display, each with the name
 * from its EDID when it has one. The version flags are atomics read without the mutex.
 */
#include "sys.h"

#include "desk.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <atomic>
#include <condition_variable>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/input.h>
#include <mutex>
#include <optional>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {
std::mutex sys_mutex;
std::string syslog_text;
// Until sys_set_version runs, the system counts as win8_or_above and not winxp.
std::atomic<bool> win8_or_above{true};
std::atomic<bool> winxp{false};
// When set, sys_monitors answers this list instead of asking the X server; an empty list set here
// still counts as set.
std::optional<std::vector<std::string>> injected_outputs;
std::string input_dir = "/dev/input";
// While true, sys_dinput_probe waits on dinput_released after its scan; sys_set_dinput_hang(false)
// clears it and wakes the waiters.
bool dinput_hang = false;
std::condition_variable dinput_released;
// The step named here answers failing_error; every other step answers 0.
plat::sys_privilege_step failing_step = plat::SYS_PRIV_NONE;
uint32_t failing_error = 0;

uint32_t step_result(plat::sys_privilege_step step)
{
	std::lock_guard<std::mutex> lock(sys_mutex);
	return failing_step == step ? failing_error : 0;
}
std::atomic<bool> win10{false};

/* The EDID property of an output, empty when it has none. */
std::string output_edid(xcb_connection_t *c, xcb_randr_output_t output, xcb_atom_t edid_atom)
{
	if (edid_atom == XCB_ATOM_NONE)
		return "";
	// Asks for up to 64 32-bit units (256 bytes) of any type, without deleting the property; a
	// reply in another format, or an error, gives an empty string.
	xcb_randr_get_output_property_reply_t *r = xcb_randr_get_output_property_reply(
		c,
		xcb_randr_get_output_property(c, output, edid_atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 64, 0, 0),
		nullptr);
	std::string bytes;
	if (r && r->format == 8)
		bytes.assign((const char *)xcb_randr_get_output_property_data(r),
			     (size_t)xcb_randr_get_output_property_data_length(r));
	free(r);
	return bytes;
}

/* An evdev device node of the input-device folder: "event<number>". */
bool is_event_device(const char *name)
{
	if (strncmp(name, "event", 5) != 0 || !name[5])
		return false;
	for (const char *p = name + 5; *p; p++)
		if (*p < '0' || *p > '9')
			return false;
	return true;
}
} // namespace

namespace plat {

std::string sys_syslog()
{
	std::lock_guard<std::mutex> lock(sys_mutex);
	return syslog_text;
}

void sys_set_syslog(const std::string &text)
{
	std::lock_guard<std::mutex> lock(sys_mutex);
	syslog_text = text;
}

void sys_set_version(bool is_win8_or_above_, bool is_winxp_)
{
	win8_or_above = is_win8_or_above_;
	winxp = is_winxp_;
}

std::string sys_edid_monitor_name(const uint8_t *edid, size_t len)
{
	// A base EDID block is 128 bytes, and its 18-byte descriptors start at 54, 72, 90 and 108; the
	// bound at + 18 <= 126 stops before the last two bytes.
	if (len < 128)
		return "";
	for (size_t at = 54; at + 18 <= 126; at += 18) {
		const uint8_t *d = edid + at;
		// Only a descriptor whose first three bytes are zero and whose tag is 0xFC holds the name,
		// up to 13 characters from byte 5.
		if (d[0] || d[1] || d[2] || d[3] != 0xFC)
			continue;
		std::string name;
		// The text ends at a newline or at byte 17, non-printable bytes become '?', and trailing
		// spaces are cut, so 13 bytes "Panel A      " give "Panel A".
		for (size_t i = 5; i < 18 && d[i] != 0x0A; i++)
			name += d[i] >= 0x20 && d[i] < 0x7F ? (char)d[i] : '?';
		while (!name.empty() && name.back() == ' ')
			name.pop_back();
		return name;
	}
	return "";
}

bool sys_randr_outputs(const std::string &display, std::vector<std::string> *out)
{
	out->clear();
	int screen_no = 0;
	// An empty display means the DISPLAY environment variable; screen_no receives the screen that
	// the name selects, which the roots iterator then steps to.
	xcb_connection_t *c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_no);
	if (xcb_connection_has_error(c)) {
		xcb_disconnect(c);
		return false;
	}
	xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
	for (int i = 0; i < screen_no && it.rem; i++)
		xcb_screen_next(&it);
	bool ok = false;
	const xcb_query_extension_reply_t *ext = xcb_get_extension_data(c, &xcb_randr_id);
	xcb_randr_get_screen_resources_current_reply_t *res = nullptr;
	// Without the RandR extension or the chosen screen, res stays null and the function returns
	// false with out empty.
	if (it.rem && ext && ext->present)
		res = xcb_randr_get_screen_resources_current_reply(
			c, xcb_randr_get_screen_resources_current(c, it.data->root), nullptr);
	if (res) {
		ok = true;
		// only_if_exists is 1, so a server that never interned EDID gives XCB_ATOM_NONE and no
		// output gets a monitor name.
		xcb_intern_atom_reply_t *edid = xcb_intern_atom_reply(
			c, xcb_intern_atom(c, 1, 4, "EDID"), nullptr);
		xcb_atom_t edid_atom = edid ? edid->atom : (xcb_atom_t)XCB_ATOM_NONE;
		free(edid);
		xcb_randr_output_t *outputs = xcb_randr_get_screen_resources_current_outputs(res);
		int count = xcb_randr_get_screen_resources_current_outputs_length(res);
		for (int i = 0; i < count; i++) {
			/* An output gone since the list was read answers an error:
			 * it is left out. */
			xcb_randr_get_output_info_reply_t *info = xcb_randr_get_output_info_reply(
				c, xcb_randr_get_output_info(c, outputs[i], res->config_timestamp),
				nullptr);
			if (!info)
				continue;
			if (info->connection == XCB_RANDR_CONNECTION_CONNECTED) {
				std::string name((const char *)xcb_randr_get_output_info_name(info),
						 (size_t)xcb_randr_get_output_info_name_length(info));
				std::string edid = output_edid(c, outputs[i], edid_atom);
				std::string monitor =
					sys_edid_monitor_name((const uint8_t *)edid.data(), edid.size());
				// Output "HDMI-1" whose EDID names "Panel" gives "HDMI-1 (Panel)"; disconnected
				// outputs are left out.
				out->push_back(monitor.empty() ? name : name + " (" + monitor + ")");
			}
			free(info);
		}
		free(res);
	}
	xcb_disconnect(c);
	return ok;
}

std::vector<std::string> sys_monitors()
{
	std::vector<std::string> outputs;
	bool known;
	{
		std::lock_guard<std::mutex> lock(sys_mutex);
		known = injected_outputs.has_value();
		if (known)
			outputs = *injected_outputs;
	}
	if (!known) {
		std::string display;
		desk_display(PLAT_DEFAULT_DESKTOP, &display);
		// A failed query answers an empty list, while a working server with no connected output
		// answers the single SYS_NO_MONITOR_NAME entry.
		if (!sys_randr_outputs(display, &outputs))
			return {};
	}
	if (outputs.empty())
		outputs.push_back(SYS_NO_MONITOR_NAME);
	return outputs;
}

void sys_set_monitors(const std::vector<std::string> &outputs)
{
	std::lock_guard<std::mutex> lock(sys_mutex);
	injected_outputs = outputs;
}

void sys_reset_monitors()
{
	std::lock_guard<std::mutex> lock(sys_mutex);
	injected_outputs.reset();
}

std::vector<std::string> sys_dinput_probe()
{
	std::string dir;
	{
		std::lock_guard<std::mutex> lock(sys_mutex);
		dir = input_dir;
	}
	std::vector<std::string> names;
	if (DIR *d = opendir(dir.c_str())) {
		// The node names are gathered and the folder closed before any node is opened, so an open
		// that blocks holds no directory handle.
		std::vector<std::string> devices;
		while (struct dirent *e = readdir(d))
			if (is_event_device(e->d_name))
				devices.push_back(dir + "/" + e->d_name);
		closedir(d);
		for (const std::string &path : devices) {
			/* Blocking on purpose: a driver that does not answer
			 * holds this thread, and the caller sees it hang. */
			int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
			if (fd < 0)
				continue;
			char name[256] = "";
			// Passing one byte less than the buffer keeps the zero terminator set by the
			// initialisation.
			if (ioctl(fd, EVIOCGNAME(sizeof name - 1), name) >= 0)
				names.push_back(name);
			close(fd);
		}
	}
	std::unique_lock<std::mutex> lock(sys_mutex);
	// The wait comes after the scan, so a set hang delays the answer, not the scan itself.
	dinput_released.wait(lock, [] { return !dinput_hang; });
	return names;
}

void sys_set_input_dir(const std::string &dir)
{
	std::lock_guard<std::mutex> lock(sys_mutex);
	input_dir = dir;
}

void sys_set_dinput_hang(bool hang)
{
	{
		std::lock_guard<std::mutex> lock(sys_mutex);
		dinput_hang = hang;
	}
	dinput_released.notify_all();
}

uint32_t sys_open_process_token()
{
	return step_result(SYS_PRIV_OPEN_TOKEN);
}

uint32_t sys_lookup_shutdown_privilege()
{
	return step_result(SYS_PRIV_LOOKUP);
}

uint32_t sys_adjust_shutdown_privilege(bool *adjusted)
{
	// adjusted reports only the adjust step: a NOT_ALL_ASSIGNED failure still returns its error
	// with *adjusted true.
	uint32_t err = step_result(SYS_PRIV_ADJUST);
	*adjusted = err == 0;
	if (err)
		return err;
	return step_result(SYS_PRIV_NOT_ALL_ASSIGNED);
}

void sys_set_privilege_failure(sys_privilege_step step, uint32_t error)
{
	std::lock_guard<std::mutex> lock(sys_mutex);
	failing_step = step;
	failing_error = error;
}

bool sys_is_win10()
{
	return win10;
}

void sys_set_win10(bool is_win10)
{
	win10 = is_win10;
}

} // namespace plat

/* The host application hands its log over through the function
 * TOLVA_HOST_SYSLOG_FN, exported by the host program; without one, the text
 * set with sys_set_syslog is the log. */
std::string get_syslog()
{
	using syslog_fn = size_t (*)(char *out, size_t size);
	// The lookup runs on each call in the global symbol scope, so a loaded host that exports the
	// symbol overrides the stored text.
	auto fn = (syslog_fn)dlsym(RTLD_DEFAULT, TOLVA_HOST_SYSLOG_FN);
	if (!fn)
		return plat::sys_syslog();
	// The first call, with no buffer, answers the length; the second fills a buffer of that length
	// plus its terminator, and its answer sets the final size.
	std::string text(fn(nullptr, 0), '\0');
	text.resize(fn(text.data(), text.size() + 1));
	return text;
}

bool is_win8_or_above()
{
	return win8_or_above;
}

bool is_winxp()
{
	return winxp;
}
