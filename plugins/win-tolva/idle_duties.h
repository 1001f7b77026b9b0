/* The host's idle and activity duties. */
#pragma once

void set_auto_close(bool enabled);
