/* Starting a game, directly or through the launcher. */
#pragma once

/* Starts the named game again; false only when its program fails the path
 * check. */
bool restart_process(const char *hash_name);
/* Prepares and starts a launch of the named game with the player's token (or
 * none); copies the game's icon hash into `icon_hash` (260 bytes). */
void launch_game(const char *hash_name, const char *token, char *icon_hash);
