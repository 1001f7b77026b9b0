// A user's Steam installation in a test folder: a home with the Steam
// folder, a second library named in libraryfolders.vdf, app manifests and
// game folders, and a `steam` program on a PATH of its own. Also the game
// list the Steam lister must print for it.
#pragma once

#include <string>
#include <sys/stat.h>

#include <fstream>
#include <filesystem>

namespace steam_fixture {

inline void write_file(const std::string &path, const std::string &text, bool program = false)
{
	std::filesystem::create_directories(std::filesystem::path(path).parent_path());
	std::ofstream(path, std::ios::binary) << text;
	if (program)
		chmod(path.c_str(), 0755);
}

inline std::string manifest(const std::string &appid, const std::string &name,
			    const std::string &installdir, const std::string &flags)
{
	return "\"AppState\"\n{\n\t\"appid\"\t\t\"" + appid + "\"\n\t\"name\"\t\t\"" + name +
	       "\"\n\t\"StateFlags\"\t\t\"" + flags + "\"\n\t\"installdir\"\t\t\"" + installdir +
	       "\"\n\t\"UserConfig\"\n\t{\n\t\t\"language\"\t\t\"english\"\n\t}\n}\n";
}

// Builds the installation under `home`; returns the lister's expected
// output (CR LF lines, libraries in order, manifests by file name).
inline std::string make(const std::string &home)
{
	std::string steam = home + "/.local/share/Steam";
	std::string lib2 = home + "/Games/Second Library";
	write_file(home + "/bin/steam", "#!/bin/sh\n", true);
	// The second library is named twice (once through a link): listed once.
	std::filesystem::create_directories(lib2 + "/steamapps");
	std::filesystem::create_directory_symlink(lib2, home + "/lib2-link");
	write_file(steam + "/steamapps/libraryfolders.vdf",
		   "\"libraryfolders\"\n{\n"
		   "\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam + "\"\n\t}\n"
		   "\t// a comment\n"
		   "\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + lib2 + "\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"70\"\t\t\"1\"\n\t\t}\n\t}\n"
		   "\t\"2\"\t\t\"" + home + "/lib2-link\"\n"
		   "\t\"3\"\n\t{\n\t\t\"path\"\t\t\"" + home + "/missing\"\n\t}\n}\n");
	// Found by its folder's name among other programs.
	write_file(steam + "/steamapps/appmanifest_400.acf", manifest("400", "Portal", "Portal", "4"));
	write_file(steam + "/steamapps/common/Portal/portal", "#!/bin/sh\n", true);
	write_file(steam + "/steamapps/common/Portal/bin/helper", "#!/bin/sh\n# longer\n", true);
	// Not fully installed, and a bad app id: both left out.
	write_file(steam + "/steamapps/appmanifest_500.acf", manifest("500", "Updating", "Updating", "1026"));
	write_file(steam + "/steamapps/appmanifest_600.acf", manifest("6 00", "Odd", "Odd", "4"));
	// No program within two folders down: an empty program line.
	write_file(steam + "/steamapps/appmanifest_620.acf", manifest("620", "Tool", "Tool", "4"));
	write_file(steam + "/steamapps/common/Tool/readme.txt", "text");
	write_file(steam + "/steamapps/common/Tool/a/b/c/deep", "#!/bin/sh\n", true);
	// A Windows program, the largest at the top; an escaped quote in the name.
	write_file(lib2 + "/steamapps/appmanifest_70.acf", manifest("70", "Half \\\"Life\\\"", "HL", "4"));
	write_file(lib2 + "/steamapps/common/HL/launch.exe", "MZ");
	write_file(lib2 + "/steamapps/common/HL/hl2.exe", "MZ and more");
	write_file(lib2 + "/steamapps/common/HL/lib/libgame.so", "big library", true);

	std::string launch = home + "/bin/steam -applaunch ";
	auto record = [](const std::string &name, const std::string &exe, const std::string &cmd) {
		return "found steam app begin\r\n" + name + "\r\n" + exe + "\r\n" + cmd +
		       "\r\nfound steam app end\r\n";
	};
	return record("Portal", steam + "/steamapps/common/Portal/portal", launch + "400") +
	       record("Tool", "", launch + "620") +
	       record("Half \"Life\"", lib2 + "/steamapps/common/HL/hl2.exe", launch + "70");
}

} // namespace steam_fixture
