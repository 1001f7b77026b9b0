/* The ViGEmBus client: finds the bus, checks its version, plugs virtual
 * Xbox 360 and DualShock 4 pads ("targets") and sends their reports. */
#pragma once

#include <stdint.h>

/* The Xbox 360 report: the XINPUT_GAMEPAD layout, passed on unchanged. */
typedef struct _XUSB_REPORT {
	uint16_t wButtons;
	uint8_t bLeftTrigger;
	uint8_t bRightTrigger;
	int16_t sThumbLX;
	int16_t sThumbLY;
	int16_t sThumbRX;
	int16_t sThumbRY;
} XUSB_REPORT;

/* The DualShock 4 report: sticks (0x80 centre, Y grows downwards), buttons
 * with the hat in bits 0-3, special buttons, triggers, one padding byte. */
typedef struct _DS4_REPORT {
	uint8_t bThumbLX;
	uint8_t bThumbLY;
	uint8_t bThumbRX;
	uint8_t bThumbRY;
	uint16_t wButtons;
	uint8_t bSpecial;
	uint8_t bTriggerL;
	uint8_t bTriggerR;
	uint8_t bPadding;
} DS4_REPORT;

static_assert(sizeof(XUSB_REPORT) == 12, "XUSB_REPORT is 12 bytes");
static_assert(sizeof(DS4_REPORT) == 10, "DS4_REPORT is 10 bytes");

#define DS4_HAT_NORTH 0
#define DS4_HAT_NORTHEAST 1
#define DS4_HAT_EAST 2
#define DS4_HAT_SOUTHEAST 3
#define DS4_HAT_SOUTH 4
#define DS4_HAT_SOUTHWEST 5
#define DS4_HAT_WEST 6
#define DS4_HAT_NORTHWEST 7
#define DS4_HAT_NONE 8

#define DS4_BUTTON_SQUARE 0x0010
#define DS4_BUTTON_CROSS 0x0020
#define DS4_BUTTON_CIRCLE 0x0040
#define DS4_BUTTON_TRIANGLE 0x0080
#define DS4_BUTTON_SHOULDER_LEFT 0x0100
#define DS4_BUTTON_SHOULDER_RIGHT 0x0200
#define DS4_BUTTON_TRIGGER_LEFT 0x0400
#define DS4_BUTTON_TRIGGER_RIGHT 0x0800
#define DS4_BUTTON_SHARE 0x1000
#define DS4_BUTTON_OPTIONS 0x2000
#define DS4_BUTTON_THUMB_LEFT 0x4000
#define DS4_BUTTON_THUMB_RIGHT 0x8000
#define DS4_SPECIAL_BUTTON_PS 0x01
#define DS4_SPECIAL_BUTTON_TOUCHPAD 0x02

typedef enum _VIGEM_ERRORS {
	VIGEM_ERROR_NONE = 0x20000000,
	VIGEM_ERROR_BUS_NOT_FOUND = 0xE0000001,
	VIGEM_ERROR_NO_FREE_SLOT = 0xE0000002,
	VIGEM_ERROR_INVALID_TARGET = 0xE0000003,
	VIGEM_ERROR_REMOVAL_FAILED = 0xE0000004,
	VIGEM_ERROR_ALREADY_CONNECTED = 0xE0000005,
	VIGEM_ERROR_TARGET_UNINITIALIZED = 0xE0000006,
	VIGEM_ERROR_TARGET_NOT_PLUGGED_IN = 0xE0000007,
	VIGEM_ERROR_BUS_VERSION_MISMATCH = 0xE0000008,
	VIGEM_ERROR_BUS_ACCESS_FAILED = 0xE0000009,
	VIGEM_ERROR_BUS_ALREADY_CONNECTED = 0xE0000012,
	VIGEM_ERROR_BUS_INVALID_HANDLE = 0xE0000013,
} VIGEM_ERROR;

/* Target states and types. */
#define VIGEM_TARGET_NEW 0
#define VIGEM_TARGET_INITIALIZED 1
#define VIGEM_TARGET_CONNECTED 2
#define VIGEM_TARGET_DISCONNECTED 3
#define VIGEM_TARGET_X360_WIRED 0
#define VIGEM_TARGET_DS4_WIRED 2

/* Bus requests. */
#define IOCTL_VIGEM_PLUGIN_TARGET 0x2AA004
#define IOCTL_VIGEM_UNPLUG_TARGET 0x2AA008
#define IOCTL_VIGEM_CHECK_VERSION 0x2AA00C
#define IOCTL_VIGEM_WAIT_DEVICE_READY 0x2AA010
#define IOCTL_XUSB_SUBMIT_REPORT 0x2AA808
#define IOCTL_DS4_SUBMIT_REPORT 0x2AA80C

struct _VIGEM_CLIENT_T {
	intptr_t bus; /* plat::DEV_INVALID_HANDLE while not connected */
};

struct _VIGEM_TARGET_T {
	uint32_t size;
	uint32_t serial; /* 0 until plugged */
	uint32_t state;
	uint16_t vendor_id;
	uint16_t product_id;
	uint32_t type;
};

typedef struct _VIGEM_CLIENT_T *PVIGEM_CLIENT;
typedef struct _VIGEM_TARGET_T *PVIGEM_TARGET;

PVIGEM_CLIENT vigem_alloc(void);
void vigem_free(PVIGEM_CLIENT client);
VIGEM_ERROR vigem_connect(PVIGEM_CLIENT client);
void vigem_disconnect(PVIGEM_CLIENT client);

PVIGEM_TARGET vigem_target_x360_alloc(void);
PVIGEM_TARGET vigem_target_ds4_alloc(void);
void vigem_target_free(PVIGEM_TARGET target);

/* Plugs the target and waits until it is ready. When the readiness wait
 * fails, the target is unplugged again and the failure reported. */
VIGEM_ERROR vigem_target_add(PVIGEM_CLIENT client, PVIGEM_TARGET target);
VIGEM_ERROR vigem_target_remove(PVIGEM_CLIENT client, PVIGEM_TARGET target);
VIGEM_ERROR vigem_target_x360_update(PVIGEM_CLIENT client, PVIGEM_TARGET target,
				     XUSB_REPORT report);
VIGEM_ERROR vigem_target_ds4_update(PVIGEM_CLIENT client, PVIGEM_TARGET target,
				    DS4_REPORT report);
