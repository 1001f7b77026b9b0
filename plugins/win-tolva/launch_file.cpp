/* launch_file: an ordered INI document in the form QSettings reads back. */
#include "launch_file.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

// Keeps the path it was opened from and every group in file order; a group header seen twice
// becomes two entries, and lookups only ever reach the first of them.
struct launch_file {
	std::string path;
	/* Groups in file order, each with its keys and written values. */
	std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> groups;
};

namespace {

// Strips spaces, tabs and carriage returns from both ends, so CRLF lines parse like LF ones; an
// all-blank line gives an empty string.
std::string trim(const std::string &s)
{
	size_t b = s.find_first_not_of(" \t\r");
	size_t e = s.find_last_not_of(" \t\r");
	return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Values are kept exactly as written, quotes and escapes included. Lines without '=' and keys
// before any group header are dropped, and only the first '=' splits, so "a=b=c" gives key "a" and
// value "b=c".
void parse(launch_file *f, const std::string &text)
{
	size_t at = 0;
	while (at < text.size()) {
		size_t end = text.find('\n', at);
		if (end == std::string::npos)
			end = text.size();
		std::string line = trim(text.substr(at, end - at));
		at = end + 1;
		if (line.empty() || line[0] == ';' || line[0] == '#')
			continue;
		if (line[0] == '[' && line.back() == ']') {
			f->groups.push_back({line.substr(1, line.size() - 2), {}});
			continue;
		}
		size_t eq = line.find('=');
		if (eq == std::string::npos || f->groups.empty())
			continue;
		f->groups.back().second.push_back({trim(line.substr(0, eq)), trim(line.substr(eq + 1))});
	}
}

// With `create`, a missing group is appended at the end and a missing key at the end of its group
// with an empty value; the pointer points into the vectors, so it is used before the next
// insertion.
std::string *find_value(launch_file *f, const char *group, const char *key, bool create)
{
	auto g = f->groups.begin();
	for (; g != f->groups.end(); ++g)
		if (g->first == group)
			break;
	if (g == f->groups.end()) {
		if (!create)
			return nullptr;
		f->groups.push_back({group, {}});
		g = f->groups.end() - 1;
	}
	for (auto &kv : g->second)
		if (kv.first == key)
			return &kv.second;
	if (!create)
		return nullptr;
	g->second.push_back({key, std::string()});
	return &g->second.back().second;
}

/* The next code point of UTF-8 text; invalid bytes give U+FFFD. */
uint32_t next_code_point(const unsigned char *&p)
{
	unsigned c = *p++;
	// The lead byte gives the continuation count: F0–F4 three, E0–EF two, C2–DF one; 80–C1 get
	// none and become U+FFFD.
	int more = c >= 0xF0 && c < 0xF5 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : 0;
	if (c < 0x80)
		return c;
	if (more == 0 || c >= 0xF5)
		return 0xFFFD;
	// Keeps the lead byte's payload bits; for "é" (C3 A9), 0x03 then (0x03 << 6) | 0x29 = 0xE9.
	uint32_t cp = c & (0x3F >> more);
	for (int i = 0; i < more; i++) {
		// A bad continuation byte is not consumed, so the next call starts there; the terminating
		// NUL fails this test too, so reading stops at the end.
		if ((*p & 0xC0) != 0x80)
			return 0xFFFD;
		cp = (cp << 6) | (*p++ & 0x3F);
	}
	static const uint32_t min_for[] = {0, 0x80, 0x800, 0x10000};
	// Rejects overlong forms (E0 80 80 gives 0, below 0x800), values past U+10FFFF and surrogates.
	if (cp < min_for[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000))
		return 0xFFFD;
	return cp;
}

bool is_hex_digit(uint32_t c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

std::string launch_file_quote(const char *utf8)
{
	std::string out = "\"";
	const unsigned char *p = (const unsigned char *)(utf8 ? utf8 : "");
	// A leading '@' is doubled, so the value is not read back as a typed one.
	if (*p == '@')
		out += '@';
	bool after_hex_escape = false;
	while (*p) {
		uint32_t cp = next_code_point(p);
		uint16_t units[2];
		int n = 1;
		if (cp >= 0x10000) {
			// U+1F600: 0xF600 >> 10 = 0x3D gives 0xD83D, and 0xF600 & 0x3FF = 0x200 gives 0xDE00.
			units[0] = (uint16_t)(0xD800 + ((cp - 0x10000) >> 10));
			units[1] = (uint16_t)(0xDC00 + ((cp - 0x10000) & 0x3FF));
			n = 2;
		} else {
			units[0] = (uint16_t)cp;
		}
		for (int i = 0; i < n; i++) {
			uint32_t u = units[i];
			char hex[16];
			// A \x escape has no terminator, so a hex digit right after one is escaped as well;
			// "é1" becomes \xe9\x31.
			if (u < 0x20 || u >= 0x7F || (after_hex_escape && is_hex_digit(u))) {
				snprintf(hex, sizeof hex, "\\x%x", u);
				out += hex;
				after_hex_escape = true;
				continue;
			}
			after_hex_escape = false;
			if (u == '"' || u == '\\')
				out += '\\';
			out += (char)u;
		}
	}
	out += '"';
	return out;
}

struct launch_file *launch_file_open(const char *path)
{
	launch_file *f = new launch_file;
	f->path = path;
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	// A missing file opens as an empty document that a save will create; other open errors, a
	// non-regular file or a read error give null.
	if (fd < 0) {
		if (errno == ENOENT)
			return f;
		delete f;
		return nullptr;
	}
	struct stat st;
	std::string text;
	bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
	char buf[4096];
	ssize_t n = 0;
	while (ok && (n = read(fd, buf, sizeof buf)) > 0)
		text.append(buf, (size_t)n);
	close(fd);
	if (!ok || n < 0) {
		delete f;
		return nullptr;
	}
	parse(f, text);
	return f;
}

void launch_file_close(struct launch_file *file)
{
	delete file;
}

bool launch_file_save(struct launch_file *file)
{
	std::string text;
	for (const auto &g : file->groups) {
		if (!text.empty())
			text += '\n';
		text += "[" + g.first + "]\n";
		for (const auto &kv : g.second)
			text += kv.first + "=" + kv.second + "\n";
	}
	// Writes and syncs a temporary file beside the target, then renames it over the target; on any
	// failure the temporary file is removed and the old file stays as it was.
	std::string tmp = file->path + ".tmp";
	int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return false;
	bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size() && fsync(fd) == 0;
	ok = close(fd) == 0 && ok;
	if (ok && rename(tmp.c_str(), file->path.c_str()) == 0)
		return true;
	unlink(tmp.c_str());
	return false;
}

void launch_file_set_string(struct launch_file *file, const char *group, const char *key,
			    const char *value)
{
	*find_value(file, group, key, true) = launch_file_quote(value);
}

void launch_file_set_bool(struct launch_file *file, const char *group, const char *key, bool value)
{
	*find_value(file, group, key, true) = value ? "true" : "false";
}

void launch_file_set_int(struct launch_file *file, const char *group, const char *key, int64_t value)
{
	*find_value(file, group, key, true) = std::to_string(value);
}

bool launch_file_get_bool(struct launch_file *file, const char *group, const char *key, bool def)
{
	const std::string *v = find_value(file, group, key, false);
	if (!v || v->empty())
		return def;
	if (strcasecmp(v->c_str(), "true") == 0)
		return true;
	if (strcasecmp(v->c_str(), "false") == 0)
		return false;
	// Other text counts as a number: "2" reads true, while "yes" or a quoted "\"true\"" parses as
	// 0 and reads false.
	return strtoll(v->c_str(), nullptr, 10) != 0;
}

int64_t launch_file_get_int(struct launch_file *file, const char *group, const char *key, int64_t def)
{
	const std::string *v = find_value(file, group, key, false);
	if (!v || v->empty())
		return def;
	char *end = nullptr;
	long long n = strtoll(v->c_str(), &end, 10);
	// The whole value must be a number: "12" gives 12, "12px" gives def.
	return end && *end == '\0' ? (int64_t)n : def;
}
