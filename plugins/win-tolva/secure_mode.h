/* Secure mode and the private desktop of time-limited play. */
#pragma once

bool is_secure_mode(void);
