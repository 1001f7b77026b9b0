/* Idle and activity duties of the host between players. */
#pragma once

/* true: a message arrived; false: an idle half second passed. */
void activity_tick(bool active);
