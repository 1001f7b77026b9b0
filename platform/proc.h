/* proc: processes of this machine, read from /proc; starting programs with
 * posix_spawn on a chosen X display; ending them. */
#pragma once

#include <spawn.h>
#include <stdint.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace plat {

struct proc_entry {
	uint32_t pid = 0;
	uint32_t ppid = 0;
	uint32_t pgid = 0;           /* its process group */
	uint32_t sid = 0;            /* its session */
	uint32_t uid = 0;            /* real user id of the process */
	uint64_t start_time = 0;     /* clock ticks after boot; with pid, unique */
	std::string image_path;      /* absolute path of its program; empty when unreadable */
	std::string image_name;      /* file name of its program (from argv[0] when the path is unreadable) */
	bool zombie = false;
};

/* Every process, in ascending pid order. Empty when /proc cannot be read. */
std::vector<proc_entry> proc_snapshot();
/* One process; false when it does not exist (any more). */
bool proc_read(uint32_t pid, proc_entry *out);
/* The process exists and has not ended (a zombie has ended). */
bool proc_is_running(uint32_t pid);
/* Ends the process at once (SIGKILL); false when it cannot be signalled. */
bool proc_terminate(uint32_t pid);
/* Ends the process and its descendants in the snapshot up to `depth` more
 * generations below its children, deepest first; the answer is whether the
 * process itself was signalled. */
bool proc_terminate_tree(const std::vector<proc_entry> &snapshot, uint32_t pid, int depth);
/* Ends the process and the same descendants as proc_terminate_tree so that
 * they can clean up: each is asked to end (SIGTERM; the process first, each
 * parent before its children), the process is given up to grace_ms to do
 * so, then whatever of them still runs (the very process the snapshot saw,
 * not a later one with its pid) is ended at once. False, with errno ESRCH,
 * when the process was not running. */
bool proc_end_tree(const std::vector<proc_entry> &snapshot, uint32_t pid, int depth, int grace_ms);
/* Waits up to timeout_ms for the process to end; true when it has. */
bool proc_wait_ended(uint32_t pid, int timeout_ms);

/* Starts argv[0] (a path, or a name looked up in PATH) with those arguments,
 * the working folder and, when `display` is not empty, DISPLAY set to it
 * (XAUTHORITY: the cookie of a server this process started there); no
 * shell, no inherited descriptors beyond 0-2. The child is reaped when it
 * ends. Returns its pid, or 0 when it could not be started (errno_out then
 * holds the reason). */
uint32_t proc_spawn(const std::vector<std::string> &argv, const std::string &work_dir,
		    const std::string &display, int *errno_out = nullptr);

/* Starts like proc_spawn, but the child leads a session (and process group)
 * of its own, whose id is its pid, so that everything it starts, and
 * everything those start, can be ended with it: see proc_end_session. The
 * child is held: it is not collected when it ends (it stays a zombie), so
 * that no later process can take its pid, and with it the group's and the
 * session's id, until proc_end_session has ended the session and collected
 * it. A child that is never ended stays held. */
uint32_t proc_spawn_session(const std::vector<std::string> &argv, const std::string &work_dir,
			    const std::string &display, int *errno_out = nullptr);
/* Ends a child of proc_spawn_session and its whole session so that they can
 * clean up: TERM to its process group (every member in one step, so a shell
 * has its TERM before a child of it can end) and to the session's other
 * members, up to grace_ms for the child itself to end, then KILL to the
 * group and the session again and again until no member runs, also those
 * started after the TERM. Then the child is collected. True when pid was a
 * held child (it and its session are ended, or left only in a state no
 * signal reaches); false, with errno ESRCH, for any other pid, which is not
 * signalled. */
bool proc_end_session(uint32_t pid, int grace_ms);

/* Spawn attributes under which a child starts with default signal handling
 * and an empty signal mask (posix_spawnattr_destroy them after use). */
void proc_spawnattr_init(posix_spawnattr_t *attr);

/* Absolute path of this process's program. */
std::string proc_self_exe();

} // namespace plat
