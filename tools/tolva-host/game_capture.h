/* A stand-in for the host's game capture source: id "game_capture",
 * interaction flag, a `window` setting and the procedure "get_window". */
#pragma once

void game_capture_register(void);
