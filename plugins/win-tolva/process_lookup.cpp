/* process_lookup: image name, path and owner checks over a snapshot. */
#include "process_lookup.h"

#include "plugin_settings.h"

#include <filesystem>
#include <strings.h>
#include <unistd.h>

namespace fs = std::filesystem;

// Assigning the new snapshot replaces everything the list held before.
void process_snapshot(process_list *snapshot)
{
	*snapshot = plat::proc_snapshot();
}

bool same_full_path(const char *a, const char *b)
{
	if (!a || !b || !*a || !*b)
		return false;
	std::error_code ec;
	// fs::absolute resolves a relative path against the current working folder, and
	// weakly_canonical follows links only as far as the path exists, so "/opt/g/../g/run" and
	// "/opt/g/run" compare equal; any error makes the answer false instead of comparing the raw
	// strings.
	fs::path pa = fs::weakly_canonical(fs::absolute(a, ec), ec);
	if (ec)
		return false;
	fs::path pb = fs::weakly_canonical(fs::absolute(b, ec), ec);
	if (ec)
		return false;
	return pa == pb;
}

bool process_is_current_user(const plat::proc_entry *process)
{
	return process && process->uid == (uint32_t)getuid();
}

bool process_is_running(uint32_t pid)
{
	return plat::proc_is_running(pid);
}

uint32_t find_process_seats(const process_list *snapshot, const char *full_path,
			    const char *image_name, bool owner_check, bool multi_seat)
{
	if (!snapshot || !image_name || !*image_name)
		return 0;
	for (const plat::proc_entry &e : *snapshot) {
		// Among several matching entries, the first in snapshot order wins, because the loop
		// returns as soon as one entry passes every test.
		if (strcasecmp(e.image_name.c_str(), image_name) != 0)
			continue;
		if (e.image_path.empty() || e.zombie)
			continue;
		if (full_path && *full_path && !same_full_path(e.image_path.c_str(), full_path))
			continue;
		// Ownership is tested only when both owner_check and multi_seat are set; otherwise another
		// user's process can be returned.
		if (owner_check && multi_seat && !process_is_current_user(&e))
			continue;
		return e.pid;
	}
	return 0;
}

uint32_t find_process(const process_list *snapshot, const char *full_path,
		      const char *image_name, bool owner_check)
{
	return find_process_seats(snapshot, full_path, image_name, owner_check,
				  plugin_settings_get()->multi_seat != 0);
}
