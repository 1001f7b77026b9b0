/* The virtual gamepad front: Xbox 360 pads in slots 0 to 3. */
#pragma once

#include <stdint.h>

/* The XInput gamepad state. */
typedef struct XINPUT_GAMEPAD {
	uint16_t wButtons;
	uint8_t bLeftTrigger;
	uint8_t bRightTrigger;
	int16_t sThumbLX;
	int16_t sThumbLY;
	int16_t sThumbRX;
	int16_t sThumbRY;
} XINPUT_GAMEPAD;

uint32_t XOutputPlugIn(uint32_t slot);
uint32_t XOutputUnPlug(uint32_t slot);
uint32_t XOutputSetState(uint32_t slot, const XINPUT_GAMEPAD *state);
void ds4_pad_plug(void);
void ds4_pad_unplug(void);
uint32_t ds4_pad_set_state(uint32_t pad, const XINPUT_GAMEPAD *state);
void ds4_pad_set_touch(uint32_t pad, bool pressed);
void pad_front_shutdown(void);
