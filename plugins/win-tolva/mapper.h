/* Gamepad-to-keyboard mapping profiles (.qvp). */
#pragma once

void mapper_init(void);
