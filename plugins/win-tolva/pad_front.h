/* The virtual gamepad front: Xbox 360 pads in slots 0 to 3. */
#pragma once

#include <stdint.h>

uint32_t XOutputPlugIn(uint32_t slot);
uint32_t XOutputUnPlug(uint32_t slot);
void pad_front_shutdown(void);
