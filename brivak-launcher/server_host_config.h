/* The service's host pair the launcher talks to, chosen once by the marker
 * "../../data/global" (from the working folder). */
#pragma once

#include <QString>

struct ServerHostConfig {
	QString web_host;
	QString sip_host;
	bool is_global = false;
};

const ServerHostConfig &GetServerHostConfig();
/* A file or folder exists at `path`. */
bool FileExists(const char *path);
