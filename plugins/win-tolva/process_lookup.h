/* Finding processes by image name, full path and owner in one snapshot. */
#pragma once

#include "proc.h"

#include <stdint.h>
#include <vector>

/* A snapshot of every process; the caller owns it. */
typedef std::vector<plat::proc_entry> process_list;

/* Fills the list with one record per running process (empty on failure). */
void process_snapshot(process_list *snapshot);

/* The first process in the snapshot whose image name is `image_name`
 * (ignoring case), whose program is `full_path` when one is given, and, when
 * `owner_check` is set on a host with multi_seat, that runs as this user.
 * Processes whose program path cannot be read are passed over. 0 when none. */
uint32_t find_process(const process_list *snapshot, const char *full_path,
		      const char *image_name, bool owner_check);
/* As find_process, with the host's multi_seat setting given. */
uint32_t find_process_seats(const process_list *snapshot, const char *full_path,
			    const char *image_name, bool owner_check, bool multi_seat);

/* The process exists and has not ended (a zombie has ended). */
bool process_is_running(uint32_t pid);
/* Both paths name the same file (after making them absolute and
 * normalising them; symbolic links are followed when the file exists). */
bool same_full_path(const char *a, const char *b);
/* The process runs as this process's user. */
bool process_is_current_user(const plat::proc_entry *process);
