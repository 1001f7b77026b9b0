/*
 * Finds installed Steam games by reading Steam's own files. A small recursive reader turns the
 * quoted key-value text into a tree of vdf_node, and vdf_child searches that tree without regard
 * to case. steam_root picks the Steam folder, and steam_libraries adds the library folders named
 * in its libraryfolders.vdf. steam_apps reads each appmanifest file of a library, and
 * steam_game_executable searches a game's folder for its program. The functions share no state;
 * liststeam's main calls them in that order.
 */
#include "steam_library.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s)
{
	std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
	return s;
}

// Holds only a reference, so the text given to vdf_parse must outlive the reader. `at` only ever
// moves forward.
struct vdf_reader {
	const std::string &text;
	size_t at = 0;

	void skip_space()
	{
		while (at < text.size()) {
			if (std::isspace((unsigned char)text[at])) {
				at++;
			} else if (text.compare(at, 2, "//") == 0) {
				while (at < text.size() && text[at] != '\n')
					at++;
			} else {
				break;
			}
		}
	}

	bool quoted(std::string *out)
	{
		at++; /* the opening quote */
		out->clear();
		while (at < text.size() && text[at] != '"') {
			char c = text[at++];
			if (c == '\\' && at < text.size()) {
				char e = text[at++];
				c = e == 'n' ? '\n' : e == 't' ? '\t' : e;
			}
			*out += c;
		}
		if (at >= text.size())
			return false;
		at++;
		return true;
	}

	/* Keys up to the closing brace (or the end at the top). */
	bool block(vdf_node *node, bool top)
	{
		node->block = true;
		for (;;) {
			skip_space();
			// At the top level, reaching the end of the text is success and a '}' is an error;
			// inside a block it is the other way round. So an unclosed `"a" {` fails, and so does
			// a stray '}' at the top.
			if (at >= text.size())
				return top;
			if (text[at] == '}') {
				at++;
				return !top;
			}
			if (text[at] != '"')
				return false;
			vdf_node child;
			if (!quoted(&child.key))
				return false;
			skip_space();
			if (at >= text.size())
				return false;
			// A key followed by '{' becomes a block child that is filled by recursion; otherwise
			// the value must be quoted, and a bare word fails the parse. Repeated keys are all
			// kept in order, and vdf_child returns the first of them.
			if (text[at] == '{') {
				at++;
				if (!block(&child, false))
					return false;
			} else if (text[at] != '"' || !quoted(&child.value)) {
				return false;
			}
			node->children.push_back(std::move(child));
		}
	}
};

// A file that cannot be opened reads as an empty string, which vdf_parse accepts as an empty root.
// A missing libraryfolders.vdf therefore leaves just the root library.
std::string read_file(const fs::path &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

bool is_dir(const fs::path &path)
{
	std::error_code ec;
	return fs::is_directory(path, ec);
}

bool all_digits(const std::string &s)
{
	return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool looks_like_program(const fs::directory_entry &entry)
{
	std::error_code ec;
	if (!entry.is_regular_file(ec))
		return false;
	std::string name = lower(entry.path().filename().string());
	// Names holding ".so" anywhere (libx.so.6 too) and .dll files are skipped. A name ending in
	// .exe counts whatever its mode; any other name needs the owner's execute bit.
	if (name.find(".so") != std::string::npos || name.ends_with(".dll"))
		return false;
	if (name.ends_with(".exe"))
		return true;
	struct stat st;
	return stat(entry.path().c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
}

} // namespace

bool vdf_parse(const std::string &text, vdf_node *root)
{
	*root = vdf_node();
	vdf_reader reader{text};
	return reader.block(root, true);
}

const vdf_node *vdf_child(const vdf_node &node, const std::string &key)
{
	// Both keys are lowered on every comparison, and the first match wins.
	for (const vdf_node &child : node.children)
		if (lower(child.key) == lower(key))
			return &child;
	return nullptr;
}

std::string steam_root(const std::string &home, const std::string &data_home)
{
	// E.g. with home /home/a and an empty data_home, /home/a/.local/share/Steam is tried first.
	std::string data = data_home.empty() ? home + "/.local/share" : data_home;
	const std::string candidates[] = {
		data + "/Steam", home + "/.steam/steam", home + "/.steam/root",
		home + "/.var/app/com.valvesoftware.Steam/.local/share/Steam"};
	for (const std::string &dir : candidates)
		if (is_dir(dir + "/steamapps"))
			return dir;
	return std::string();
}

std::vector<std::string> steam_libraries(const std::string &root)
{
	// The root always comes first and stays even when the vdf is missing or malformed.
	std::vector<std::string> libraries{root};
	vdf_node file;
	if (!vdf_parse(read_file(fs::path(root) / "steamapps" / "libraryfolders.vdf"), &file))
		return libraries;
	const vdf_node *folders = vdf_child(file, "libraryfolders");
	if (!folders || !folders->block)
		return libraries;
	// Paths are compared after weakly_canonical, so another spelling of the root or of an earlier
	// library (a symlink, "x/../") is skipped. The pushed string keeps the file's own spelling.
	std::vector<fs::path> seen{fs::weakly_canonical(root)};
	for (const vdf_node &entry : folders->children) {
		/* Older files name the folder directly, newer ones in "path". */
		std::string path = entry.value;
		if (entry.block) {
			const vdf_node *p = vdf_child(entry, "path");
			path = p ? p->value : std::string();
		}
		if (!all_digits(entry.key) || path.empty() || !is_dir(path + "/steamapps"))
			continue;
		fs::path canonical = fs::weakly_canonical(path);
		if (std::find(seen.begin(), seen.end(), canonical) != seen.end())
			continue;
		seen.push_back(canonical);
		libraries.push_back(path);
	}
	return libraries;
}

std::vector<steam_app> steam_apps(const std::string &library)
{
	std::vector<fs::path> manifests;
	std::error_code ec;
	// With the error_code form, a missing steamapps folder yields no entries instead of throwing.
	// Sorting compares names character by character, so appmanifest_10.acf comes before
	// appmanifest_7.acf.
	for (const fs::directory_entry &e : fs::directory_iterator(fs::path(library) / "steamapps", ec)) {
		std::string name = e.path().filename().string();
		if (name.starts_with("appmanifest_") && name.ends_with(".acf"))
			manifests.push_back(e.path());
	}
	std::sort(manifests.begin(), manifests.end());

	std::vector<steam_app> apps;
	for (const fs::path &manifest : manifests) {
		vdf_node file;
		if (!vdf_parse(read_file(manifest), &file))
			continue;
		const vdf_node *state = vdf_child(file, "AppState");
		if (!state || !state->block)
			continue;
		const vdf_node *appid = vdf_child(*state, "appid");
		const vdf_node *name = vdf_child(*state, "name");
		const vdf_node *dir = vdf_child(*state, "installdir");
		const vdf_node *flags = vdf_child(*state, "StateFlags");
		// An installdir of ".." or one with '/' could name a folder outside steamapps/common, so
		// such manifests are skipped along with those missing a key.
		if (!appid || !all_digits(appid->value) || !name || !dir || dir->value.empty() ||
		    dir->value.find('/') != std::string::npos || dir->value == "..")
			continue;
		/* Flag 4: fully installed. */
		if (flags && all_digits(flags->value) && !(std::stoull(flags->value.substr(0, 18)) & 4))
			continue;
		// Reached when StateFlags is absent, not a number, or has bit 4 set: 6 is kept, 1026 is
		// skipped. substr(0, 18) keeps stoull within the range of unsigned long long.
		apps.push_back({appid->value, name->value,
				(fs::path(library) / "steamapps" / "common" / dir->value).string()});
	}
	return apps;
}

std::string steam_game_executable(const std::string &install_dir)
{
	// The folder's name is lowered so it can match file stems without regard to case.
	std::string folder = lower(fs::path(install_dir).filename().string());
	std::error_code ec;
	fs::path best;
	int best_depth = 0;
	uintmax_t best_size = 0;
	fs::recursive_directory_iterator it(install_dir, ec), end;
	for (; !ec && it != end; it.increment(ec)) {
		// Entries at depth 2 are still examined but not entered, so only files at most two folders
		// below install_dir count.
		if (it.depth() >= 2)
			it.disable_recursion_pending();
		if (!looks_like_program(*it))
			continue;
		// E.g. for a folder named Game, the file bin/game.exe has the stem "game" and is returned
		// at once.
		if (lower(it->path().stem().string()) == folder)
			return it->path().string();
		uintmax_t size = it->file_size(ec);
		// A shallower file beats a larger one; at equal depth the larger wins. So 5 MB at depth 1
		// beats 50 MB at depth 2.
		if (best.empty() || it.depth() < best_depth ||
		    (it.depth() == best_depth && size > best_size)) {
			best = it->path();
			best_depth = it.depth();
			best_size = size;
		}
	}
	// An empty string when no file qualified or the folder could not be read.
	return best.string();
}
