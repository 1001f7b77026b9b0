/* An installed Steam library as Steam keeps it: text key-value files
 * (libraryfolders.vdf, appmanifest_<id>.acf), library folders each with a
 * steamapps/ folder, and the games' folders under steamapps/common/. */
#pragma once

#include <string>
#include <vector>

/* One key of a key-value file: a text value or a block of keys. */
struct vdf_node {
	std::string key;
	std::string value;
	bool block = false;
	std::vector<vdf_node> children;
};

/* Parses quoted keys and values, blocks in braces, "//" comments and the
 * escapes \\ \" \n \t. False on text that does not close. */
bool vdf_parse(const std::string &text, vdf_node *root);
/* The child with that key (case does not matter), or NULL. */
const vdf_node *vdf_child(const vdf_node &node, const std::string &key);

struct steam_app {
	std::string appid;
	std::string name;
	std::string install_dir; /* full path of the game's folder */
};

/* The Steam folder of the user whose home is `home`: the first of
 * $XDG_DATA_HOME/Steam (`data_home`, empty for ~/.local/share),
 * ~/.steam/steam, ~/.steam/root and the Flatpak one that has a steamapps
 * folder; empty when there is none. */
std::string steam_root(const std::string &home, const std::string &data_home);
/* The library folders: the Steam folder itself, then those named in its
 * libraryfolders.vdf, each once. */
std::vector<std::string> steam_libraries(const std::string &root);
/* The installed apps of one library, by manifest file name. Apps whose id
 * is not a number or that are not fully installed are left out. */
std::vector<steam_app> steam_apps(const std::string &library);
/* The game's program in its folder: a file named after the folder, else
 * the largest program at the least depth (at most two folders down);
 * empty when there is none. */
std::string steam_game_executable(const std::string &install_dir);
