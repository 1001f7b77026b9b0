/*
 * Checks existence with stat and fills the host pair once, switching both hosts when the global
 * marker exists.
 */
#include "server_host_config.h"

#include <sys/stat.h>

bool FileExists(const char *path)
{
	struct stat st;
	// A null path counts as missing.
	return path && stat(path, &st) == 0;
}

const ServerHostConfig &GetServerHostConfig()
{
	static ServerHostConfig config;
	static bool filled = false;
	// Only the first call looks at the marker; one created later changes nothing.
	if (!filled) {
		config.web_host = BRIVAK_WEB_HOST;
		config.sip_host = BRIVAK_SIP_HOST;
		if (FileExists("../../data/global")) {
			config.is_global = true;
			config.web_host = BRIVAK_GLOBAL_WEB_HOST;
			config.sip_host = BRIVAK_GLOBAL_SIP_HOST;
		}
		filled = true;
	}
	return config;
}
