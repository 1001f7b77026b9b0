/* Starting a game, directly or through the launcher. */
#pragma once

/* Starts the named game again; false only when its program fails the path
 * check. */
bool restart_process(const char *hash_name);
