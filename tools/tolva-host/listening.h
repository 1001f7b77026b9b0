/* What the module serves locally on port 47990, for the host's own line. */
#pragma once

#include <string>

struct local_listeners {
	bool udp = false; /* a UDP socket of this process bound to 47990 */
	bool tcp = false; /* a TCP socket of this process listening on 47990 */
};

/* `[network] disable_local_server` of the module's config.ini under the
 * host's configuration folder: local play is off. */
bool local_play_disabled(const std::string &config_dir);
/* What this process serves on 47990, once both listen or at the deadline. */
local_listeners local_listeners_wait(int deadline_ms);
/* "players connect on UDP and TCP 47990", or what is missing. */
std::string listening_line(const local_listeners &l);
