/* Secure mode and the private desktop of time-limited play. */
#pragma once

void enter_secure_mode(void);
void attach_thread_to_active_desktop(void);
