#include "vigem_client.h"

#include <dev.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#define WIN_ERROR_INVALID_PARAMETER 87

static void put_u32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)v;
	p[1] = (uint8_t)(v >> 8);
	p[2] = (uint8_t)(v >> 16);
	p[3] = (uint8_t)(v >> 24);
}

static void put_u16(uint8_t *p, uint16_t v)
{
	p[0] = (uint8_t)v;
	p[1] = (uint8_t)(v >> 8);
}

/* One request on the bus, completed before it returns; false with the
 * error when the bus failed it. */
static bool vigem_request(intptr_t bus, uint32_t code, const uint8_t *in, uint32_t len,
			  uint32_t *error)
{
	uint32_t returned = 0;
	*error = 0;
	return plat::dev_ioctl(bus, code, in, len, nullptr, 0, &returned, error);
}

/* A request whose record is its size and one u32 value. */
static bool vigem_request_u32(intptr_t bus, uint32_t code, uint32_t value, uint32_t *error)
{
	uint8_t in[8];
	put_u32(in, 8);
	put_u32(in + 4, value);
	return vigem_request(bus, code, in, sizeof(in), error);
}

PVIGEM_CLIENT vigem_alloc(void)
{
	PVIGEM_CLIENT client = (PVIGEM_CLIENT)calloc(1, sizeof(*client));
	if (client)
		client->bus = plat::DEV_INVALID_HANDLE;
	return client;
}

void vigem_free(PVIGEM_CLIENT client)
{
	free(client);
}

VIGEM_ERROR vigem_connect(PVIGEM_CLIENT client)
{
	if (!client)
		return VIGEM_ERROR_BUS_INVALID_HANDLE;
	if (client->bus != plat::DEV_INVALID_HANDLE)
		return VIGEM_ERROR_BUS_ALREADY_CONNECTED;

	plat::dev_set *set = plat::dev_enumerate(plat::DEV_CLASS_VIGEMBUS);
	VIGEM_ERROR result = VIGEM_ERROR_BUS_NOT_FOUND;
	std::string path;
	for (uint32_t i = 0;; i++) {
		int found = plat::dev_interface_path(set, i, &path);
		if (found < 0)
			break;
		if (found == 0) {
			result = VIGEM_ERROR_BUS_NOT_FOUND;
			break;
		}
		uint32_t error;
		intptr_t bus = plat::dev_open(path,
					      plat::DEV_OPEN_WRITE_THROUGH |
						      plat::DEV_OPEN_OVERLAPPED |
						      plat::DEV_OPEN_NO_BUFFERING,
					      &error);
		if (bus == plat::DEV_INVALID_HANDLE) {
			result = VIGEM_ERROR_BUS_ACCESS_FAILED;
			continue;
		}
		if (vigem_request_u32(bus, IOCTL_VIGEM_CHECK_VERSION, 1, &error)) {
			client->bus = bus;
			result = VIGEM_ERROR_NONE;
			break;
		}
		result = VIGEM_ERROR_BUS_VERSION_MISMATCH;
		plat::dev_close(bus);
		client->bus = plat::DEV_INVALID_HANDLE;
	}
	plat::dev_set_free(set);
	return result;
}

void vigem_disconnect(PVIGEM_CLIENT client)
{
	if (!client || client->bus == plat::DEV_INVALID_HANDLE)
		return;
	plat::dev_close(client->bus);
	client->bus = plat::DEV_INVALID_HANDLE;
}

static PVIGEM_TARGET vigem_target_alloc(uint16_t vendor_id, uint16_t product_id, uint32_t type)
{
	PVIGEM_TARGET target = (PVIGEM_TARGET)calloc(1, sizeof(*target));
	if (!target)
		return NULL;
	target->size = sizeof(*target);
	target->state = VIGEM_TARGET_INITIALIZED;
	target->vendor_id = vendor_id;
	target->product_id = product_id;
	target->type = type;
	return target;
}

PVIGEM_TARGET vigem_target_x360_alloc(void)
{
	return vigem_target_alloc(0x045E, 0x028E, VIGEM_TARGET_X360_WIRED);
}

PVIGEM_TARGET vigem_target_ds4_alloc(void)
{
	return vigem_target_alloc(0x054C, 0x05C4, VIGEM_TARGET_DS4_WIRED);
}

void vigem_target_free(PVIGEM_TARGET target)
{
	free(target);
}

/* The checks every target operation starts with; VIGEM_ERROR_NONE when
 * they pass. */
static VIGEM_ERROR vigem_check(PVIGEM_CLIENT client, PVIGEM_TARGET target)
{
	if (!client)
		return VIGEM_ERROR_BUS_INVALID_HANDLE;
	if (!target)
		return VIGEM_ERROR_INVALID_TARGET;
	if (client->bus == plat::DEV_INVALID_HANDLE)
		return VIGEM_ERROR_BUS_NOT_FOUND;
	return VIGEM_ERROR_NONE;
}

VIGEM_ERROR vigem_target_add(PVIGEM_CLIENT client, PVIGEM_TARGET target)
{
	VIGEM_ERROR checked = vigem_check(client, target);
	if (checked != VIGEM_ERROR_NONE)
		return checked;
	if (target->state == VIGEM_TARGET_NEW)
		return VIGEM_ERROR_TARGET_UNINITIALIZED;
	if (target->state == VIGEM_TARGET_CONNECTED)
		return VIGEM_ERROR_ALREADY_CONNECTED;

	/* The first serial the bus accepts. */
	uint8_t in[16];
	uint32_t error;
	uint32_t serial = 1;
	for (;; serial++) {
		if (serial > 65535)
			return VIGEM_ERROR_NO_FREE_SLOT;
		put_u32(in, 16);
		put_u32(in + 4, serial);
		put_u32(in + 8, target->type);
		put_u16(in + 12, target->vendor_id);
		put_u16(in + 14, target->product_id);
		if (vigem_request(client->bus, IOCTL_VIGEM_PLUGIN_TARGET, in, sizeof(in), &error))
			break;
	}
	target->serial = serial;

	/* A bus without the readiness request answers invalid parameter. */
	if (vigem_request_u32(client->bus, IOCTL_VIGEM_WAIT_DEVICE_READY, serial, &error) ||
	    error == WIN_ERROR_INVALID_PARAMETER) {
		target->state = VIGEM_TARGET_CONNECTED;
		return VIGEM_ERROR_NONE;
	}

	/* Not ready: take the pad off the bus again. The target is not yet
	 * plugged as far as vigem_target_remove is concerned, so the unplug
	 * request is sent here. */
	if (!vigem_request_u32(client->bus, IOCTL_VIGEM_UNPLUG_TARGET, serial, &error))
		return VIGEM_ERROR_REMOVAL_FAILED;
	target->state = VIGEM_TARGET_DISCONNECTED;
	return VIGEM_ERROR_INVALID_TARGET;
}

VIGEM_ERROR vigem_target_remove(PVIGEM_CLIENT client, PVIGEM_TARGET target)
{
	VIGEM_ERROR checked = vigem_check(client, target);
	if (checked != VIGEM_ERROR_NONE)
		return checked;
	if (target->state == VIGEM_TARGET_NEW)
		return VIGEM_ERROR_TARGET_UNINITIALIZED;
	if (target->state != VIGEM_TARGET_CONNECTED)
		return VIGEM_ERROR_TARGET_NOT_PLUGGED_IN;
	uint32_t error;
	if (!vigem_request_u32(client->bus, IOCTL_VIGEM_UNPLUG_TARGET, target->serial, &error))
		return VIGEM_ERROR_REMOVAL_FAILED;
	target->state = VIGEM_TARGET_DISCONNECTED;
	return VIGEM_ERROR_NONE;
}

/* A report of `len` bytes in a 20-byte record. Any failed request is a
 * failure (a pad that is gone must be plugged again by the front); access
 * denied and every other error alike give an invalid target. */
static VIGEM_ERROR vigem_submit(PVIGEM_CLIENT client, PVIGEM_TARGET target, uint32_t code,
				const void *report, size_t len)
{
	VIGEM_ERROR checked = vigem_check(client, target);
	if (checked != VIGEM_ERROR_NONE)
		return checked;
	if (target->serial == 0)
		return VIGEM_ERROR_INVALID_TARGET;
	uint8_t in[20] = {0};
	put_u32(in, 20);
	put_u32(in + 4, target->serial);
	memcpy(in + 8, report, len);
	uint32_t error;
	if (!vigem_request(client->bus, code, in, sizeof(in), &error))
		return VIGEM_ERROR_INVALID_TARGET;
	return VIGEM_ERROR_NONE;
}

VIGEM_ERROR vigem_target_x360_update(PVIGEM_CLIENT client, PVIGEM_TARGET target,
				     XUSB_REPORT report)
{
	return vigem_submit(client, target, IOCTL_XUSB_SUBMIT_REPORT, &report, sizeof(report));
}

VIGEM_ERROR vigem_target_ds4_update(PVIGEM_CLIENT client, PVIGEM_TARGET target,
				    DS4_REPORT report)
{
	return vigem_submit(client, target, IOCTL_DS4_SUBMIT_REPORT, &report, sizeof(report));
}
