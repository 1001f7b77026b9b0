/* The virtual gamepad front: Xbox 360 pads in slots 0 to 3 (ScpVBus when
 * installed, ViGEmBus otherwise) and one DualShock 4 pad (ViGEmBus). Set up
 * once per process by the first XOutput call. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

/* The player's pad state (the XInput record). */
typedef struct _XINPUT_GAMEPAD {
	uint16_t wButtons;
	uint8_t bLeftTrigger;
	uint8_t bRightTrigger;
	int16_t sThumbLX;
	int16_t sThumbLY;
	int16_t sThumbRX;
	int16_t sThumbRY;
} XINPUT_GAMEPAD;

#define XINPUT_GAMEPAD_DPAD_UP 0x0001
#define XINPUT_GAMEPAD_DPAD_DOWN 0x0002
#define XINPUT_GAMEPAD_DPAD_LEFT 0x0004
#define XINPUT_GAMEPAD_DPAD_RIGHT 0x0008
#define XINPUT_GAMEPAD_START 0x0010
#define XINPUT_GAMEPAD_BACK 0x0020
#define XINPUT_GAMEPAD_LEFT_THUMB 0x0040
#define XINPUT_GAMEPAD_RIGHT_THUMB 0x0080
#define XINPUT_GAMEPAD_LEFT_SHOULDER 0x0100
#define XINPUT_GAMEPAD_RIGHT_SHOULDER 0x0200
#define XINPUT_GAMEPAD_GUIDE 0x0400
#define XINPUT_GAMEPAD_A 0x1000
#define XINPUT_GAMEPAD_B 0x2000
#define XINPUT_GAMEPAD_X 0x4000
#define XINPUT_GAMEPAD_Y 0x8000

/* Results of the XOutput operations. */
#define XOUTPUT_VBUS_NOT_CONNECTED 0x90000
#define XOUTPUT_VBUS_INDEX_OUT_OF_RANGE 0x90001
#define XOUTPUT_VBUS_IOCTL_REQUEST_FAILED 0x90002
#define XOUTPUT_VBUS_INVALID_STATE_INFO 0x90003

/* ScpVBus requests. */
#define IOCTL_BUSENUM_PLUGIN_HARDWARE 0x2A4000
#define IOCTL_BUSENUM_UNPLUG_HARDWARE 0x2A4004
#define IOCTL_BUSENUM_REPORT_HARDWARE 0x2A400C

uint32_t XOutputPlugIn(uint32_t slot);
uint32_t XOutputUnPlug(uint32_t slot);
uint32_t XOutputSetState(uint32_t slot, const XINPUT_GAMEPAD *state);

void ds4_pad_plug(void);
void ds4_pad_unplug(void);
uint32_t ds4_pad_set_state(uint32_t pad, const XINPUT_GAMEPAD *state);
void ds4_pad_set_touch(uint32_t pad, bool pressed);

/* Closes the ScpVBus handle, unplugs the ViGEm pads, frees the client. */
void pad_front_shutdown(void);

struct _DS4_REPORT;
/* The DualShock 4 report for a pad state. */
void ds4_report_from_gamepad(const XINPUT_GAMEPAD *state, struct _DS4_REPORT *report);

/* Shuts the front down and lets the next XOutput call set it up again.
 * Only for tests. */
void pad_front_reset_for_test(void);
