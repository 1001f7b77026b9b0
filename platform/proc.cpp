#include "proc.h"

#include "xauth.h"

#include <algorithm>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <mutex>
#include <set>
#include <thread>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace plat {

namespace {

bool read_file(const std::string &path, std::string *out)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	out->clear();
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		out->append(buf, (size_t)n);
	close(fd);
	return n == 0;
}

std::string base_name(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* "pid (comm) S ppid ..." with field 22 the start time; comm may hold
 * blanks and parentheses, so fields are counted after the last ')'. */
bool parse_stat(const std::string &stat, proc_entry *e, std::string *comm)
{
	size_t open_paren = stat.find('(');
	size_t close_paren = stat.rfind(')');
	if (open_paren == std::string::npos || close_paren == std::string::npos ||
	    close_paren < open_paren || close_paren + 2 >= stat.size())
		return false;
	*comm = stat.substr(open_paren + 1, close_paren - open_paren - 1);
	char state = stat[close_paren + 2];
	e->zombie = state == 'Z' || state == 'X' || state == 'x';
	/* Fields from 3 (state) on. */
	const char *p = stat.c_str() + close_paren + 2;
	int field = 3;
	while (*p && field < 22) {
		if (field == 4)
			e->ppid = (uint32_t)strtoul(p, nullptr, 10);
		else if (field == 5)
			e->pgid = (uint32_t)strtoul(p, nullptr, 10);
		else if (field == 6)
			e->sid = (uint32_t)strtoul(p, nullptr, 10);
		while (*p && *p != ' ')
			p++;
		while (*p == ' ')
			p++;
		field++;
	}
	if (field != 22 || !*p)
		return false;
	e->start_time = strtoull(p, nullptr, 10);
	return true;
}

bool parse_uid(const std::string &status, uint32_t *uid)
{
	size_t at = status.find("\nUid:");
	if (at == std::string::npos)
		return false;
	*uid = (uint32_t)strtoul(status.c_str() + at + 5, nullptr, 10);
	return true;
}

std::string read_exe(uint32_t pid)
{
	char link[64];
	snprintf(link, sizeof link, "/proc/%u/exe", pid);
	std::string target(4096, '\0');
	ssize_t n = readlink(link, target.data(), target.size());
	if (n <= 0 || (size_t)n >= target.size())
		return std::string();
	target.resize((size_t)n);
	static const char deleted[] = " (deleted)";
	if (target.size() > sizeof deleted - 1 &&
	    target.compare(target.size() - (sizeof deleted - 1), std::string::npos, deleted) == 0)
		target.resize(target.size() - (sizeof deleted - 1));
	return target;
}

void sleep_ms(int ms)
{
	struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
	nanosleep(&ts, nullptr);
}

/* The stat line of one process alone (no owner, no program). */
bool read_stat(uint32_t pid, proc_entry *e, std::string *comm)
{
	std::string stat;
	e->pid = pid;
	return read_file("/proc/" + std::to_string(pid) + "/stat", &stat) &&
	       parse_stat(stat, e, comm);
}

} // namespace

bool proc_read(uint32_t pid, proc_entry *out)
{
	proc_entry e;
	std::string dir = "/proc/" + std::to_string(pid);
	std::string status, comm;
	if (!read_stat(pid, &e, &comm))
		return false;
	if (!read_file(dir + "/status", &status) || !parse_uid(status, &e.uid))
		return false;
	e.image_path = read_exe(pid);
	if (!e.image_path.empty()) {
		e.image_name = base_name(e.image_path);
	} else {
		std::string cmdline;
		if (read_file(dir + "/cmdline", &cmdline) && !cmdline.empty())
			e.image_name = base_name(std::string(cmdline.c_str()));
		if (e.image_name.empty())
			e.image_name = comm;
	}
	*out = std::move(e);
	return true;
}

namespace {

/* The pids under /proc, ascending. */
std::vector<uint32_t> list_pids()
{
	std::vector<uint32_t> pids;
	DIR *d = opendir("/proc");
	if (!d)
		return pids;
	while (struct dirent *ent = readdir(d)) {
		char *end = nullptr;
		unsigned long pid = strtoul(ent->d_name, &end, 10);
		if (end != ent->d_name && *end == '\0' && pid > 0)
			pids.push_back((uint32_t)pid);
	}
	closedir(d);
	std::sort(pids.begin(), pids.end());
	return pids;
}

} // namespace

std::vector<proc_entry> proc_snapshot()
{
	std::vector<proc_entry> list;
	for (uint32_t pid : list_pids()) {
		proc_entry e;
		if (proc_read(pid, &e))
			list.push_back(std::move(e));
	}
	return list;
}

bool proc_is_running(uint32_t pid)
{
	proc_entry e;
	return pid != 0 && proc_read(pid, &e) && !e.zombie;
}

bool proc_terminate(uint32_t pid)
{
	if (pid == 0 || pid > (uint32_t)INT32_MAX)
		return false;
	/* An ended process (a zombie too) cannot be ended again. */
	if (!proc_is_running(pid)) {
		errno = ESRCH;
		return false;
	}
	return kill((pid_t)pid, SIGKILL) == 0;
}

bool proc_terminate_tree(const std::vector<proc_entry> &snapshot, uint32_t pid, int depth)
{
	if (depth >= 0) {
		for (const proc_entry &e : snapshot) {
			if (e.ppid != pid || e.pid == pid)
				continue;
			if (depth == 0)
				proc_terminate(e.pid);
			else
				proc_terminate_tree(snapshot, e.pid, depth - 1);
		}
	}
	return proc_terminate(pid);
}

namespace {

/* The descendants of pid in the snapshot that proc_terminate_tree ends, each
 * parent before its children. */
void collect_tree(const std::vector<proc_entry> &snapshot, uint32_t pid, int depth,
		  std::vector<proc_entry> *out)
{
	if (depth < 0)
		return;
	for (const proc_entry &e : snapshot) {
		if (e.ppid != pid || e.pid == pid)
			continue;
		out->push_back(e);
		collect_tree(snapshot, e.pid, depth - 1, out);
	}
}

/* The process the entry saw still runs (its pid was not given to another). */
bool still_runs(const proc_entry &seen)
{
	proc_entry now;
	return proc_read(seen.pid, &now) && !now.zombie && now.start_time == seen.start_time;
}

} // namespace

bool proc_end_tree(const std::vector<proc_entry> &snapshot, uint32_t pid, int depth, int grace_ms)
{
	proc_entry self;
	if (pid == 0 || pid > (uint32_t)INT32_MAX || !proc_read(pid, &self) || self.zombie) {
		errno = ESRCH;
		return false;
	}
	/* The process first, then each parent before its children: a shell
	 * waiting on its foreground child holds its TERM trap until that child
	 * ends, but only if the TERM came first; a child ended first may let
	 * the shell go on, or exit, without its trap. */
	std::vector<proc_entry> tree{self};
	collect_tree(snapshot, pid, depth, &tree);
	for (const proc_entry &e : tree)
		if (still_runs(e))
			kill((pid_t)e.pid, SIGTERM);
	proc_wait_ended(pid, grace_ms);
	bool ended = true;
	for (const proc_entry &e : tree)
		if (still_runs(e) && kill((pid_t)e.pid, SIGKILL) != 0 && e.pid == pid)
			ended = false;
	return ended;
}

bool proc_wait_ended(uint32_t pid, int timeout_ms)
{
	for (int waited = 0;; waited += 10) {
		if (!proc_is_running(pid))
			return true;
		if (waited >= timeout_ms)
			return false;
		sleep_ms(10);
	}
}

namespace {

/* Children of proc_spawn_session not collected yet, that no call of
 * proc_end_session has taken. Never destroyed: a thread may end a session
 * while the program exits. */
std::mutex held_mutex;
std::set<uint32_t> &held = *new std::set<uint32_t>;

/* How long the KILLs of a session go on while a member still runs: only one
 * that no signal reaches (waiting in the kernel) outlasts the first rounds. */
const int session_kill_ms = 5000;

/* Collects the child once it has ended, in a thread of its own. */
void start_reaper(pid_t pid)
{
	std::thread([pid] {
		int st;
		while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
		}
	}).detach();
}

pid_t spawn(const std::vector<std::string> &argv, const std::string &work_dir,
	    const std::string &display, bool own_session, int *errno_out)
{
	if (argv.empty() || argv[0].empty()) {
		if (errno_out)
			*errno_out = EINVAL;
		return 0;
	}
	std::vector<char *> args;
	for (const std::string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);

	/* The program's X authority: the cookie of a server this process
	 * started for that display, never another server's. */
	const char *inherited = getenv("DISPLAY");
	std::string xauthority;
	bool own_xauthority =
		xauth_for_program(display.empty() ? (inherited ? inherited : "") : display, &xauthority);
	std::vector<std::string> env_store;
	for (char **e = environ; e && *e; e++)
		if ((display.empty() || strncmp(*e, "DISPLAY=", 8) != 0) &&
		    (!own_xauthority || strncmp(*e, "XAUTHORITY=", 11) != 0))
			env_store.emplace_back(*e);
	if (!display.empty())
		env_store.push_back("DISPLAY=" + display);
	if (own_xauthority && !xauthority.empty())
		env_store.push_back("XAUTHORITY=" + xauthority);
	std::vector<char *> envp;
	for (std::string &e : env_store)
		envp.push_back(e.data());
	envp.push_back(nullptr);

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	if (!work_dir.empty())
		posix_spawn_file_actions_addchdir_np(&actions, work_dir.c_str());
	posix_spawn_file_actions_addclosefrom_np(&actions, 3);
	posix_spawnattr_t attr;
	proc_spawnattr_init(&attr);
	if (own_session) {
		short flags = 0;
		posix_spawnattr_getflags(&attr, &flags);
		posix_spawnattr_setflags(&attr, (short)(flags | POSIX_SPAWN_SETSID));
	}

	pid_t pid = 0;
	int rc = argv[0].find('/') == std::string::npos
			 ? posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data())
			 : posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
	posix_spawn_file_actions_destroy(&actions);
	posix_spawnattr_destroy(&attr);
	if (rc != 0) {
		if (errno_out)
			*errno_out = rc;
		return 0;
	}
	return pid;
}

/* The members of the session sid that have not ended. */
std::vector<proc_entry> session_members(uint32_t sid)
{
	std::vector<proc_entry> members;
	std::string comm;
	for (uint32_t pid : list_pids()) {
		proc_entry e;
		if (read_stat(pid, &e, &comm) && e.sid == sid && !e.zombie)
			members.push_back(e);
	}
	return members;
}

/* Signals the process with that pid if it is (still) a member of the
 * session: the descriptor holds the process it was opened for, so the
 * signal cannot reach another that took the pid after the check. */
void signal_member(uint32_t pid, uint32_t sid, int sig)
{
	int fd = (int)syscall(SYS_pidfd_open, (pid_t)pid, 0u);
	if (fd < 0)
		return;
	proc_entry e;
	std::string comm;
	if (read_stat(pid, &e, &comm) && e.sid == sid && !e.zombie)
		syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0u);
	close(fd);
}

/* Signals the session's leader's group at once (its id is taken while the
 * leader is held), then each member of the session in another group. */
void signal_session(uint32_t sid, int sig)
{
	kill(-(pid_t)sid, sig);
	for (const proc_entry &e : session_members(sid))
		if (e.pgid != sid)
			signal_member(e.pid, sid, sig);
}

} // namespace

uint32_t proc_spawn(const std::vector<std::string> &argv, const std::string &work_dir,
		    const std::string &display, int *errno_out)
{
	pid_t pid = spawn(argv, work_dir, display, false, errno_out);
	if (pid == 0)
		return 0;
	/* The reaper: the child leaves no zombie behind when it ends. */
	start_reaper(pid);
	return (uint32_t)pid;
}

uint32_t proc_spawn_session(const std::vector<std::string> &argv, const std::string &work_dir,
			    const std::string &display, int *errno_out)
{
	pid_t pid = spawn(argv, work_dir, display, true, errno_out);
	if (pid == 0)
		return 0;
	/* No reaper: it stays a zombie when it ends, until it is ended. */
	std::lock_guard<std::mutex> lock(held_mutex);
	held.insert((uint32_t)pid);
	return (uint32_t)pid;
}

bool proc_end_session(uint32_t pid, int grace_ms)
{
	{
		/* Taken: no other call ends it, and the id stays its session's
		 * until it is collected below. */
		std::lock_guard<std::mutex> lock(held_mutex);
		if (held.erase(pid) == 0) {
			errno = ESRCH;
			return false;
		}
	}
	signal_session(pid, SIGTERM);
	proc_wait_ended(pid, grace_ms);
	/* What the TERM let the members start (a trap's child) is a member
	 * too: the rounds go on until none runs. */
	for (int waited = 0;; waited += 10) {
		signal_session(pid, SIGKILL);
		if (session_members(pid).empty() || waited >= session_kill_ms)
			break;
		sleep_ms(10);
	}
	int st;
	pid_t got;
	while ((got = waitpid((pid_t)pid, &st, WNOHANG)) < 0 && errno == EINTR) {
	}
	/* One that a KILL has not ended yet is collected when it ends. */
	if (got == 0)
		start_reaper((pid_t)pid);
	return true;
}

void proc_spawnattr_init(posix_spawnattr_t *attr)
{
	posix_spawnattr_init(attr);
	sigset_t all, none;
	sigfillset(&all);
	sigemptyset(&none);
	posix_spawnattr_setsigdefault(attr, &all);
	posix_spawnattr_setsigmask(attr, &none);
	posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

std::string proc_self_exe()
{
	return read_exe((uint32_t)getpid());
}

} // namespace plat
