#include "game_launch.h"

#include <obs-module.h>

bool restart_process(const char *hash_name)
{
	blog(LOG_INFO, "restart_process %s: game launch not built yet", hash_name);
	return true;
}

void launch_game(const char *hash_name, const char *, char *)
{
	blog(LOG_INFO, "launch_game %s: game launch not built yet", hash_name);
}
