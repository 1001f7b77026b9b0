/* The host's idle and activity duties. */
#pragma once

#include <stdbool.h>

/* true: a message arrived on a server; false: an idle tick (every half
 * second while the first player's tunnel is down). */
void activity_tick(bool active);
void set_auto_close(bool enabled);
