/* The vmulti HID client: finds the vmulti virtual HID device and sends it
 * keyboard, mouse, digitizer, joystick, multitouch and message reports.
 * Exported from the module by name; results are 1 for success, 0 for
 * failure. */
#pragma once

#include <stdint.h>
#include <util/c99defs.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VMULTI_REPORT_SIZE 65
#define VMULTI_MESSAGE_SIZE 33

#define REPORTID_MOUSE 0x03
#define REPORTID_RELATIVE_MOUSE 0x04
#define REPORTID_DIGI 0x05
#define REPORTID_JOYSTICK 0x06
#define REPORTID_KEYBOARD 0x07
#define REPORTID_MESSAGE 0x10
#define REPORTID_CONTROL 0x40

/* Mouse buttons in the mouse reports. */
#define VMULTI_MOUSE_LEFT 0x01
#define VMULTI_MOUSE_RIGHT 0x02
#define VMULTI_MOUSE_MIDDLE 0x04

typedef struct vmulti_client {
	intptr_t control; /* usage page 0xFF00, usage 1: reports go here */
	intptr_t message; /* usage page 0xFF00, usage 2: messages come from here */
	uint8_t report[VMULTI_REPORT_SIZE];
} vmulti_client;

/* One touch of a multitouch report (its meaning is the driver's). */
#pragma pack(push, 1)
typedef struct vmulti_touch {
	uint8_t status;
	uint8_t contact_id;
	uint16_t x;
	uint16_t y;
	uint16_t width;
	uint16_t height;
} vmulti_touch;
#pragma pack(pop)

EXPORT vmulti_client *vmulti_alloc(void);
EXPORT void vmulti_free(vmulti_client *client);
EXPORT int vmulti_connect(vmulti_client *client, uint32_t device_id);
EXPORT void vmulti_disconnect(vmulti_client *client);
/* `usages`: six HID keyboard usages. */
EXPORT int vmulti_update_keyboard(vmulti_client *client, uint8_t modifiers,
				  const uint8_t *usages);
EXPORT int vmulti_update_mouse(vmulti_client *client, uint8_t buttons, uint16_t x, uint16_t y,
			       uint8_t wheel);
EXPORT int vmulti_update_relative_mouse(vmulti_client *client, uint8_t buttons, uint8_t dx,
					uint8_t dy, uint8_t wheel);
EXPORT int vmulti_update_digi(vmulti_client *client, uint8_t status, uint16_t x, uint16_t y);
EXPORT int vmulti_update_joystick(vmulti_client *client, uint16_t arg2, uint8_t arg3, uint8_t arg4,
				  uint8_t arg5, uint8_t arg6, uint8_t arg7, uint8_t arg8);
/* Two touches a report; stops at the first report that fails. */
EXPORT int vmulti_update_multitouch(vmulti_client *client, const vmulti_touch *touches,
				    uint8_t count, uint8_t report_id, uint8_t first_byte);
/* `message`: 33 bytes; its first byte is set to REPORTID_MESSAGE. */
EXPORT int vmulti_write_message(vmulti_client *client, uint8_t *message);
/* Reads 33 bytes into `buffer`. */
EXPORT int vmulti_read_message(vmulti_client *client, uint8_t *buffer);
/* An open handle of the first HID interface with this top-level usage on
 * the device of the last connect's id; -1 (invalid) when there is none. */
EXPORT intptr_t vmulti_find_device(uint16_t usage_page, uint16_t usage);

#ifdef __cplusplus
}
#endif
