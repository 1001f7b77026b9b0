/* settings_push: the module's keys pushed into the output's (or its video
 * encoder's) settings, one push at a time.
 *
 * libobs applies an update to an output's or encoder's settings, and calls
 * the update hooks that take keys out of them again, without a lock of its
 * own. The module pushes from many threads (a player's RTSP thread, the
 * pairing HTTP thread, the SIP thread, a control stream's thread): two
 * pushes at once lose keys and free settings items under each other. Every
 * push of the module goes through here. A push from a hook of a push is
 * allowed (the lock is recursive); the host application's own updates are
 * its own to order. */
#pragma once

#include <obs.h>

void settings_push_output(obs_output_t *output, obs_data_t *keys);
void settings_push_encoder(obs_encoder_t *encoder, obs_data_t *keys);
