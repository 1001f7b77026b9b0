/* The ICE-stream servers, one per player. */
#pragma once

int nice_server_start(void);
void nice_server_stop(void);
