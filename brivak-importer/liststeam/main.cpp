/* liststeam: prints the Steam games installed for this user as the
 * importer's game list: per game "found steam app begin", the name, the
 * program, the command that starts it through Steam and "found steam app
 * end", each line ended by CR LF, UTF-8. */
#include "cmdline.h"
#include "steam_library.h"

#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace {

std::string env(const char *name)
{
	const char *v = getenv(name);
	return v ? v : "";
}

/* The Steam client: on the PATH, else the start script in its folder. */
std::string steam_program(const std::string &root)
{
	std::string path = env("PATH");
	for (size_t at = 0; at <= path.size();) {
		size_t end = path.find(':', at);
		if (end == std::string::npos)
			end = path.size();
		std::string candidate = path.substr(at, end - at) + "/steam";
		if (end > at && access(candidate.c_str(), X_OK) == 0)
			return candidate;
		at = end + 1;
	}
	std::string script = root + "/steam.sh";
	return access(script.c_str(), X_OK) == 0 ? script : "steam";
}

/* A line break inside a value would end the line early. */
bool one_line(const std::string &s)
{
	return s.find_first_of("\r\n") == std::string::npos;
}

} // namespace

int main()
{
	std::string root = steam_root(env("HOME"), env("XDG_DATA_HOME"));
	if (root.empty()) {
		fprintf(stderr, "liststeam: no Steam folder found\n");
		return 0;
	}
	std::string steam = plat::cmdline_quote(steam_program(root));
	for (const std::string &library : steam_libraries(root)) {
		for (const steam_app &app : steam_apps(library)) {
			std::string exe = steam_game_executable(app.install_dir);
			if (!one_line(app.name) || !one_line(exe))
				continue;
			printf("found steam app begin\r\n%s\r\n%s\r\n%s -applaunch %s\r\nfound steam app end\r\n",
			       app.name.c_str(), exe.c_str(), steam.c_str(), app.appid.c_str());
		}
	}
	return 0;
}
