/* Gamepad-to-keyboard mapping profiles (.qvp). */
#pragma once

#include "pad_front.h"

void mapper_init(void);
/* Clears the active profile, then activates the one of `name` when a name and
 * a context are given; 0 when one is active (or nothing was asked), -1. */
int mapper_select_profile(const char *name, const char *context);
/* -1 without an active profile. */
int mapper_apply(const XINPUT_GAMEPAD *state);
