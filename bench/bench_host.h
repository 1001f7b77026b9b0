// The test host's options for a bench's measurement: the module of this build,
// the match code, and a fresh folder for libobs' and the module's
// configuration (XDG_CONFIG_HOME points into it; the caller removes it).
#pragma once

#include "host.h"

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

inline host_options bench_host_options(const std::string &match_code, std::filesystem::path *root)
{
	char tmpl[] = "/tmp/tolva-bench-XXXXXX";
	const char *made = mkdtemp(tmpl);
	if (!made) {
		perror("mkdtemp");
		exit(1);
	}
	*root = made;
	setenv("XDG_CONFIG_HOME", (*root / "xdg").c_str(), 1);
	host_options opts;
	opts.config_dir = (*root / "plugin_config").string();
	opts.module_path = TOLVA_MODULE_PATH;
	opts.module_data = TOLVA_MODULE_DATA;
	opts.match_code = match_code;
	return opts;
}
