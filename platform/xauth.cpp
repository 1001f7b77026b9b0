#include "xauth.h"

#include <X11/Xauth.h>

#include <errno.h>
#include <fcntl.h>
#include <map>
#include <vector>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

namespace {

const char cookie_name[] = "MIT-MAGIC-COOKIE-1";
const size_t cookie_size = 16;

struct server_cookie {
	std::string number; /* the display number; empty until the server answers */
	std::string cookie;
};

/* Never destroyed: servers may still be closed while the process exits. */
struct xauth_state {
	std::mutex mutex;
	std::string folder; /* this process's 0700 folder; empty until needed */
	unsigned next_file = 0;
	std::map<std::string, server_cookie> servers; /* by file path */
	/* XAUTHORITY as it was before this process pointed it at its own file. */
	bool env_changed = false;
	bool had_original = false;
	std::string original;
	std::string original_file; /* the file it named, or ~/.Xauthority */
};
xauth_state &st = *new xauth_state;
std::mutex &mutex = st.mutex;
std::string &folder = st.folder;
unsigned &next_file = st.next_file;
std::map<std::string, server_cookie> &servers = st.servers;
bool &env_changed = st.env_changed;
bool &had_original = st.had_original;
std::string &original = st.original;
std::string &original_file = st.original_file;

/* ":5", ":5.0" or "host:5" give "5". */
std::string display_number(const std::string &display)
{
	size_t colon = display.rfind(':');
	std::string n = colon == std::string::npos ? display : display.substr(colon + 1);
	size_t dot = n.find('.');
	return dot == std::string::npos ? n : n.substr(0, dot);
}

bool make_folder(void)
{
	if (!folder.empty())
		return true;
	const char *runtime = getenv("XDG_RUNTIME_DIR");
	struct stat st;
	std::string base = runtime && *runtime && stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) &&
					   access(runtime, W_OK) == 0
				   ? runtime
				   : "/tmp";
	std::string tmpl = base + "/tolva-xauth-XXXXXX";
	if (!mkdtemp(tmpl.data()))
		return false;
	folder = tmpl;
	return true;
}

bool random_cookie(std::string *out)
{
	out->assign(cookie_size, '\0');
	size_t got = 0;
	while (got < cookie_size) {
		ssize_t n = getrandom(out->data() + got, cookie_size - got, 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		got += (size_t)n;
	}
	return true;
}

/* The entry `xauth add :N` writes: this host's local connections to display
 * `number` (any display when empty), FamilyLocal with the host name. */
Xauth local_entry(const std::string &number, const std::string &cookie, const std::string &host)
{
	Xauth a = {};
	a.family = FamilyLocal;
	a.address = const_cast<char *>(host.data());
	a.address_length = (unsigned short)host.size();
	a.number = const_cast<char *>(number.data());
	a.number_length = (unsigned short)number.size();
	a.name = const_cast<char *>(cookie_name);
	a.name_length = (unsigned short)strlen(cookie_name);
	a.data = const_cast<char *>(cookie.data());
	a.data_length = (unsigned short)cookie.size();
	return a;
}

/* The name clients of this host look their local entries up by. */
std::string host_name(void)
{
	char name[256] = "";
	if (gethostname(name, sizeof name - 1) != 0)
		name[0] = '\0';
	return name;
}

/* Writes the entries, then the ones of `copy_from` (when readable), to a new
 * owner-only file that replaces `path`. */
bool write_file(const std::string &path, const std::vector<Xauth> &entries,
		const std::string &copy_from = std::string())
{
	std::string tmp = path + ".new";
	int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
	if (fd < 0)
		return false;
	FILE *f = fdopen(fd, "wb");
	if (!f) {
		close(fd);
		unlink(tmp.c_str());
		return false;
	}
	bool ok = true;
	for (const Xauth &a : entries)
		ok = ok && XauWriteAuth(f, const_cast<Xauth *>(&a)) == 1;
	FILE *in = copy_from.empty() ? nullptr : fopen(copy_from.c_str(), "rbe");
	if (in) {
		while (Xauth *a = XauReadAuth(in)) {
			ok = ok && XauWriteAuth(f, a) == 1;
			XauDisposeAuth(a);
		}
		fclose(in);
	}
	ok = fclose(f) == 0 && ok;
	if (ok && rename(tmp.c_str(), path.c_str()) == 0)
		return true;
	unlink(tmp.c_str());
	return false;
}

std::string process_file(void)
{
	return folder + "/host";
}

/* Points this process's XAUTHORITY at a file with every answering server's
 * cookie first, then the entries of the file it named before.
 *
 * The variable is set once, before the first server's cookie is needed, and
 * never changed again: other threads may read the environment at any time.
 * Only the file behind it changes; once no server is left it holds the
 * entries of the file named before alone. */
void update_process_file(void)
{
	std::string host = host_name();
	std::vector<Xauth> entries;
	for (const auto &s : servers)
		if (!s.second.number.empty())
			entries.push_back(local_entry(s.second.number, s.second.cookie, host));
	if (entries.empty() && !env_changed) {
		if (!folder.empty() && servers.empty() && rmdir(folder.c_str()) == 0)
			folder.clear();
		return;
	}
	if (!env_changed) {
		const char *now = getenv("XAUTHORITY");
		had_original = now != nullptr;
		original = now ? now : "";
		const char *file = XauFileName();
		original_file = file ? file : "";
	}
	if (!write_file(process_file(), entries, original_file))
		return;
	if (!env_changed)
		setenv("XAUTHORITY", process_file().c_str(), 1);
	env_changed = true;
}

} // namespace

bool xauth_server_file(std::string *path)
{
	std::lock_guard<std::mutex> lock(mutex);
	server_cookie s;
	if (!make_folder() || !random_cookie(&s.cookie))
		return false;
	*path = folder + "/server-" + std::to_string(next_file++);
	if (!write_file(*path, {local_entry("", s.cookie, host_name())})) {
		int err = errno;
		if (servers.empty() && rmdir(folder.c_str()) == 0)
			folder.clear();
		errno = err;
		return false;
	}
	servers[*path] = s;
	return true;
}

bool xauth_server_ready(const std::string &path, const std::string &display)
{
	std::lock_guard<std::mutex> lock(mutex);
	auto it = servers.find(path);
	if (it == servers.end())
		return false;
	it->second.number = display_number(display);
	/* The server read its cookie at its start; the file now names its
	 * display for the programs started there. */
	if (!write_file(path, {local_entry(it->second.number, it->second.cookie, host_name())}))
		return false;
	update_process_file();
	return env_changed;
}

void xauth_server_gone(const std::string &path)
{
	std::lock_guard<std::mutex> lock(mutex);
	if (!servers.erase(path))
		return;
	unlink(path.c_str());
	update_process_file();
}

bool xauth_for_program(const std::string &display, std::string *value)
{
	std::lock_guard<std::mutex> lock(mutex);
	std::string number = display_number(display);
	for (const auto &s : servers) {
		if (!s.second.number.empty() && s.second.number == number) {
			*value = s.first;
			return true;
		}
	}
	if (!env_changed)
		return false;
	*value = had_original ? original : std::string();
	return true;
}

} // namespace plat
