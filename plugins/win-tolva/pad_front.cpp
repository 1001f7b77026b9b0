/*
 * Answers each gamepad-front call with a fixed result: plugging only logs a debug line, the Xbox
 * calls return constant status codes, and the DS4 calls do nothing.
 */
#include "pad_front.h"

#include <obs-module.h>

uint32_t XOutputPlugIn(uint32_t slot)
{
	blog(LOG_DEBUG, "pad front: plug %u, not built yet", slot);
	return 0x90002;
}

uint32_t XOutputUnPlug(uint32_t slot)
{
	return 0x90000;
}

void pad_front_shutdown(void)
{
}

uint32_t XOutputSetState(uint32_t slot, const XINPUT_GAMEPAD *)
{
	return slot > 3 ? 0x90001 : 0x90002;
}

void ds4_pad_plug(void)
{
}

void ds4_pad_unplug(void)
{
}

uint32_t ds4_pad_set_state(uint32_t, const XINPUT_GAMEPAD *)
{
	return 0;
}

void ds4_pad_set_touch(uint32_t, bool)
{
}
