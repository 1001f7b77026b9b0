/* Follows the output's settings after each "updated": shows in the log what
 * the module wrote (player count, viewport wish, matched player, used match
 * code, scene updates, local address) and acts on it on a worker thread of
 * its own (never on the module's thread that emitted the signal): a
 * viewport or codec wish resets the video, a scene update changes the game
 * scenes' captures. The worker also shows the scene of a running game. */
#pragma once

#include <obs.h>

void settings_follower_start(obs_output_t *output);
void settings_follower_stop(void);
/* "updated" signals seen since the follower started. */
int settings_follower_updated_count(void);
