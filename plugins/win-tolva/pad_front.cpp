#include "pad_front.h"

#include "vigem_client.h"

#include <dev.h>

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

#define PAD_SLOTS 4

struct pad_front {
	intptr_t scpvbus;
	PVIGEM_CLIENT client;
	PVIGEM_TARGET x360[PAD_SLOTS];
	PVIGEM_TARGET ds4;
	bool initialised;
};

static pad_front front = {plat::DEV_INVALID_HANDLE, NULL, {NULL}, NULL, false};
/* Serialises the slot table and the bus requests of all callers. */
static std::mutex front_lock;

/* The driver messages go to standard output, without a line end. */
static void pad_front_print(const char *text)
{
	fputs(text, stdout);
	fflush(stdout);
}

static void put_u32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)v;
	p[1] = (uint8_t)(v >> 8);
	p[2] = (uint8_t)(v >> 16);
	p[3] = (uint8_t)(v >> 24);
}

/* The first ScpVBus interface, opened; invalid when there is none. */
static intptr_t scpvbus_open(void)
{
	intptr_t handle = plat::DEV_INVALID_HANDLE;
	plat::dev_set *set = plat::dev_enumerate(plat::DEV_CLASS_SCPVBUS);
	std::string path;
	if (plat::dev_interface_path(set, 0, &path) == 1) {
		uint32_t error;
		handle = plat::dev_open(path, 0, &error);
	}
	plat::dev_set_free(set);
	return handle;
}

/* Plug, unplug (16-byte record) or, with a state, report (28 bytes in, 9
 * bytes of feedback out). A failure with error 0 counts as success. */
static bool scpvbus_request(uint32_t code, uint32_t serial, const XINPUT_GAMEPAD *state)
{
	uint8_t in[28] = {0};
	uint8_t feedback[9];
	uint32_t len = state ? 28 : 16;
	put_u32(in, len);
	put_u32(in + 4, serial);
	if (state) {
		in[8] = 0x00;
		in[9] = 0x14;
		memcpy(in + 10, state, sizeof(*state));
	}
	uint32_t returned = 0, error = 0;
	if (plat::dev_ioctl(front.scpvbus, code, in, len, state ? feedback : NULL,
			    state ? sizeof(feedback) : 0, &returned, &error))
		return true;
	return error == 0;
}

/* Once per process, on the first XOutput call (front_lock held). */
static void pad_front_init(void)
{
	if (front.initialised)
		return;
	front.initialised = true;
	front.scpvbus = scpvbus_open();
	front.client = vigem_alloc();
	if (front.client && vigem_connect(front.client) != VIGEM_ERROR_NONE) {
		pad_front_print("Couldn't connect to driver");
		vigem_free(front.client);
		front.client = NULL;
	}
}

uint32_t XOutputPlugIn(uint32_t slot)
{
	if (slot >= PAD_SLOTS)
		return XOUTPUT_VBUS_INDEX_OUT_OF_RANGE;
	std::lock_guard<std::mutex> guard(front_lock);
	pad_front_init();
	if (front.scpvbus != plat::DEV_INVALID_HANDLE)
		return scpvbus_request(IOCTL_BUSENUM_PLUGIN_HARDWARE, slot + 1, NULL)
			       ? 0
			       : XOUTPUT_VBUS_IOCTL_REQUEST_FAILED;
	if (!front.client)
		return XOUTPUT_VBUS_NOT_CONNECTED;
	/* A slot that holds a pad keeps it: a second pad would be left on the
	 * bus with no way to unplug it. */
	if (front.x360[slot])
		return 0;
	PVIGEM_TARGET target = vigem_target_x360_alloc();
	if (!target || vigem_target_add(front.client, target) != VIGEM_ERROR_NONE) {
		pad_front_print("Sync plugin X360 failed");
		vigem_target_free(target);
		return XOUTPUT_VBUS_IOCTL_REQUEST_FAILED;
	}
	front.x360[slot] = target;
	return 0;
}

uint32_t XOutputUnPlug(uint32_t slot)
{
	if (slot >= PAD_SLOTS)
		return XOUTPUT_VBUS_INDEX_OUT_OF_RANGE;
	std::lock_guard<std::mutex> guard(front_lock);
	pad_front_init();
	if (front.scpvbus != plat::DEV_INVALID_HANDLE)
		return scpvbus_request(IOCTL_BUSENUM_UNPLUG_HARDWARE, slot + 1, NULL)
			       ? 0
			       : XOUTPUT_VBUS_IOCTL_REQUEST_FAILED;
	if (!front.client || !front.x360[slot])
		return XOUTPUT_VBUS_NOT_CONNECTED;
	if (vigem_target_remove(front.client, front.x360[slot]) != VIGEM_ERROR_NONE) {
		pad_front_print("Sync unplugin X360 failed");
		return XOUTPUT_VBUS_IOCTL_REQUEST_FAILED;
	}
	vigem_target_free(front.x360[slot]);
	front.x360[slot] = NULL;
	return 0;
}

uint32_t XOutputSetState(uint32_t slot, const XINPUT_GAMEPAD *state)
{
	if (slot >= PAD_SLOTS)
		return XOUTPUT_VBUS_INDEX_OUT_OF_RANGE;
	if (!state)
		return XOUTPUT_VBUS_INVALID_STATE_INFO;
	std::lock_guard<std::mutex> guard(front_lock);
	pad_front_init();
	if (front.scpvbus != plat::DEV_INVALID_HANDLE)
		return scpvbus_request(IOCTL_BUSENUM_REPORT_HARDWARE, slot + 1, state)
			       ? 0
			       : XOUTPUT_VBUS_IOCTL_REQUEST_FAILED;
	if (!front.client || !front.x360[slot])
		return XOUTPUT_VBUS_NOT_CONNECTED;
	XUSB_REPORT report;
	memcpy(&report, state, sizeof(report));
	if (vigem_target_x360_update(front.client, front.x360[slot], report) !=
	    VIGEM_ERROR_NONE) {
		pad_front_print("Couldn't submit xbox report update");
		return XOUTPUT_VBUS_IOCTL_REQUEST_FAILED;
	}
	return 0;
}

void ds4_pad_plug(void)
{
	std::lock_guard<std::mutex> guard(front_lock);
	if (!front.client || front.ds4)
		return;
	front.ds4 = vigem_target_ds4_alloc();
	if (!front.ds4 || vigem_target_add(front.client, front.ds4) != VIGEM_ERROR_NONE) {
		pad_front_print("Sync plugin PS4 failed");
		vigem_target_free(front.ds4);
		front.ds4 = NULL;
	}
}

void ds4_pad_unplug(void)
{
	std::lock_guard<std::mutex> guard(front_lock);
	if (!front.client || !front.ds4)
		return;
	if (vigem_target_remove(front.client, front.ds4) != VIGEM_ERROR_NONE) {
		pad_front_print("Sync unplugin ps4 failed");
		return;
	}
	vigem_target_free(front.ds4);
	front.ds4 = NULL;
}

/* A Y axis byte: Y grows downwards; 0 becomes 255. */
static uint8_t ds4_axis_y(int32_t value, int32_t offset)
{
	uint8_t y = (uint8_t)(-(value + offset) / 257);
	return y ? y : 255;
}

void ds4_report_from_gamepad(const XINPUT_GAMEPAD *state, DS4_REPORT *report)
{
	memset(report, 0, sizeof(*report));
	uint16_t in = state->wButtons;
	uint16_t buttons = 0;
	static const struct {
		uint16_t xinput;
		uint16_t ds4;
	} map[] = {
		{XINPUT_GAMEPAD_START, DS4_BUTTON_OPTIONS},
		{XINPUT_GAMEPAD_LEFT_THUMB, DS4_BUTTON_THUMB_LEFT},
		{XINPUT_GAMEPAD_RIGHT_THUMB, DS4_BUTTON_THUMB_RIGHT},
		{XINPUT_GAMEPAD_LEFT_SHOULDER, DS4_BUTTON_SHOULDER_LEFT},
		{XINPUT_GAMEPAD_RIGHT_SHOULDER, DS4_BUTTON_SHOULDER_RIGHT},
		{XINPUT_GAMEPAD_GUIDE, DS4_BUTTON_SHARE},
		{XINPUT_GAMEPAD_A, DS4_BUTTON_CROSS},
		{XINPUT_GAMEPAD_B, DS4_BUTTON_CIRCLE},
		{XINPUT_GAMEPAD_X, DS4_BUTTON_SQUARE},
		{XINPUT_GAMEPAD_Y, DS4_BUTTON_TRIANGLE},
	};
	for (const auto &m : map)
		if (in & m.xinput)
			buttons |= m.ds4;
	if (in & XINPUT_GAMEPAD_BACK)
		report->bSpecial |= DS4_SPECIAL_BUTTON_PS;

	report->bTriggerL = state->bLeftTrigger;
	report->bTriggerR = state->bRightTrigger;
	if (state->bLeftTrigger)
		buttons |= DS4_BUTTON_TRIGGER_LEFT;
	if (state->bRightTrigger)
		buttons |= DS4_BUTTON_TRIGGER_RIGHT;

	/* Later matches replace earlier ones. */
	bool up = in & XINPUT_GAMEPAD_DPAD_UP, down = in & XINPUT_GAMEPAD_DPAD_DOWN;
	bool left = in & XINPUT_GAMEPAD_DPAD_LEFT, right = in & XINPUT_GAMEPAD_DPAD_RIGHT;
	uint16_t hat = DS4_HAT_NONE;
	if (up)
		hat = DS4_HAT_NORTH;
	if (right)
		hat = DS4_HAT_EAST;
	if (down)
		hat = DS4_HAT_SOUTH;
	if (left)
		hat = DS4_HAT_WEST;
	if (up && right)
		hat = DS4_HAT_NORTHEAST;
	if (right && down)
		hat = DS4_HAT_SOUTHEAST;
	if (down && left)
		hat = DS4_HAT_SOUTHWEST;
	if (left && up)
		hat = DS4_HAT_NORTHWEST;
	report->wButtons = (uint16_t)(buttons | hat);

	report->bThumbLX = (uint8_t)((state->sThumbLX + 32768) / 257);
	report->bThumbRX = (uint8_t)((state->sThumbRX + 32768) / 257);
	report->bThumbLY = ds4_axis_y(state->sThumbLY, 32766);
	report->bThumbRY = ds4_axis_y(state->sThumbRY, 32768);
}

/* Sends a report to the DualShock 4 pad when there is one (lock held). */
static void ds4_send(const DS4_REPORT *report)
{
	if (!front.client || !front.ds4)
		return;
	if (vigem_target_ds4_update(front.client, front.ds4, *report) != VIGEM_ERROR_NONE)
		pad_front_print("Couldn't submit ps4 report update");
}

uint32_t ds4_pad_set_state(uint32_t pad, const XINPUT_GAMEPAD *state)
{
	if (pad >= PAD_SLOTS)
		return XOUTPUT_VBUS_INDEX_OUT_OF_RANGE;
	if (!state)
		return XOUTPUT_VBUS_INVALID_STATE_INFO;
	DS4_REPORT report;
	ds4_report_from_gamepad(state, &report);
	std::lock_guard<std::mutex> guard(front_lock);
	ds4_send(&report);
	return 0;
}

void ds4_pad_set_touch(uint32_t pad, bool pressed)
{
	DS4_REPORT report;
	memset(&report, 0, sizeof(report));
	report.bThumbLX = report.bThumbLY = report.bThumbRX = report.bThumbRY = 0x80;
	report.wButtons = DS4_HAT_NONE;
	report.bSpecial = pressed ? DS4_SPECIAL_BUTTON_TOUCHPAD : 0;
	std::lock_guard<std::mutex> guard(front_lock);
	ds4_send(&report);
}

void pad_front_shutdown(void)
{
	std::lock_guard<std::mutex> guard(front_lock);
	if (front.scpvbus != plat::DEV_INVALID_HANDLE) {
		plat::dev_close(front.scpvbus);
		front.scpvbus = plat::DEV_INVALID_HANDLE;
	}
	if (!front.client)
		return;
	for (int slot = 0; slot < PAD_SLOTS; slot++) {
		if (!front.x360[slot])
			continue;
		vigem_target_remove(front.client, front.x360[slot]);
		/* With the client gone, a pad that refused its removal could
		 * never be removed later either. */
		vigem_target_free(front.x360[slot]);
		front.x360[slot] = NULL;
	}
	if (front.ds4) {
		vigem_target_remove(front.client, front.ds4);
		vigem_target_free(front.ds4);
		front.ds4 = NULL;
	}
	vigem_disconnect(front.client);
	vigem_free(front.client);
	front.client = NULL;
}

void pad_front_reset_for_test(void)
{
	pad_front_shutdown();
	std::lock_guard<std::mutex> guard(front_lock);
	front.initialised = false;
}
