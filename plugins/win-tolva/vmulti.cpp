/*
 * Finds the vmulti virtual HID device and writes keyboard, mouse, digitizer, joystick, multitouch
 * and message reports to it. A search enumerates HID interfaces and keeps the first one that has
 * the wanted vendor and product pair and the wanted top-level usage. vmulti_connect picks that
 * pair from the device id it stores, then opens two collections: control, which every report is
 * written to, and message, which messages are read from. Each update builds one report in the
 * client's single 65-byte buffer and writes the whole buffer, so each call overwrites the last
 * report. The device id and the chosen pair are process-wide and shared by all clients.
 */
#include "vmulti.h"

#include <hid.h>

#include <obs-module.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>

// Length byte of a multitouch report: the report id, two 10-byte packed touches and the count
// byte, so 1 + 20 + 1 = 22, which covers bytes 2 to 23.
#define VMULTI_MULTITOUCH_LENGTH 22

/* The device id of the last connect, and the vendor and product id pair
 * last chosen from it; shared by every client and every search. */
static std::atomic<uint32_t> vmulti_device_id{0};
// Held while the pair is chosen and read, so the vendor and product ids are always read together.
static std::mutex vmulti_pair_lock;
// Stays zero until an id inside the table is seen, so an out-of-range id on the first connect asks
// for vendor 0 and product 0.
static uint16_t vmulti_vendor_id;
static uint16_t vmulti_product_id;

// Indexed by device id: the six entries cover ids 0 to 5. For example, id 2 asks for 0x002F and
// 0xBA2C.
static const struct {
	uint16_t vendor_id;
	uint16_t product_id;
} vmulti_device_ids[] = {
	{0x00FF, 0xBACC}, {0x001F, 0xBA1C}, {0x002F, 0xBA2C},
	{0x003F, 0xBA3C}, {0x004F, 0xBA4C}, {0x005F, 0xBA5C},
};

/* The pair the stored device id asks for; an id outside the table keeps
 * the pair chosen last. */
static void vmulti_wanted_ids(uint16_t *vendor_id, uint16_t *product_id)
{
	std::lock_guard<std::mutex> guard(vmulti_pair_lock);
	uint32_t id = vmulti_device_id.load();
	// The element count is 6, so any id of 6 or more skips the update and returns the stored pair
	// unchanged.
	if (id < sizeof(vmulti_device_ids) / sizeof(vmulti_device_ids[0])) {
		vmulti_vendor_id = vmulti_device_ids[id].vendor_id;
		vmulti_product_id = vmulti_device_ids[id].product_id;
	}
	*vendor_id = vmulti_vendor_id;
	*product_id = vmulti_product_id;
}

/* Whether an open interface is the wanted collection of our device. */
static bool vmulti_check_device(intptr_t handle, uint16_t usage_page, uint16_t usage)
{
	plat::hid_preparsed *data = NULL;
	if (!plat::hid_get_preparsed(handle, &data)) {
		blog(LOG_ERROR, "Error: HidD_GetPreparsedData failed \n");
		return false;
	}
	// From here on, every exit goes through done so the preparsed data is freed. The goto lines
	// come after all declarations so that no initialisation is jumped over.
	bool found = false;
	uint16_t vendor_id, product_id, wanted_vendor, wanted_product;
	uint16_t page = 0, top_usage = 0;
	uint32_t status;
	if (!plat::hid_get_attributes(handle, &vendor_id, &product_id)) {
		blog(LOG_ERROR, "Error: HidD_GetAttributes failed \n");
		goto done;
	}
	blog(LOG_INFO, "INFO: VendorID %d ProductID %d \n", vendor_id, product_id);
	// The wanted pair is looked up again for each interface, from whatever device id is stored at
	// that moment.
	vmulti_wanted_ids(&wanted_vendor, &wanted_product);
	if (vendor_id != wanted_vendor || product_id != wanted_product)
		goto done;
	status = plat::hid_get_caps(data, &page, &top_usage);
	if (status != plat::HIDP_STATUS_SUCCESS) {
		blog(LOG_ERROR, "Error: HidP_GetCaps failed \n");
		goto done;
	}
	// Only the top-level collection's usage page and usage are compared. A matching device with a
	// different collection is logged and rejected.
	if (page == usage_page && top_usage == usage) {
		blog(LOG_INFO, "Success: Found my device.. \n");
		found = true;
	} else {
		blog(LOG_INFO, "Info: Found my device with usage %d : %d \n", page, top_usage);
	}
done:
	plat::hid_free_preparsed(data);
	return found;
}

/* Opens one interface; the handle when it is the wanted collection. */
static intptr_t vmulti_open_interface(plat::hid_set *set, uint32_t index, uint16_t usage_page,
				      uint16_t usage)
{
	std::string path;
	uint32_t error = 0;
	// Any result other than 1 gives no handle, including 0, which the search loop still passes in.
	if (plat::hid_interface_path(set, index, &path, &error) != 1) {
		blog(LOG_ERROR, "Error: SetupDiGetInterfaceDeviceDetail failed\n");
		return plat::HID_INVALID_HANDLE;
	}
	blog(LOG_INFO, "Info: CreateFile  %s\n", path.c_str());
	// Both usages zero passes false to hid_open and also silences the open-failure warning below.
	bool any = usage_page == 0 && usage == 0;
	intptr_t handle = plat::hid_open(path, !any, &error);
	if (handle == plat::HID_INVALID_HANDLE) {
		if (usage_page && usage)
			blog(LOG_WARNING, "Error: CreateFile failed: %d \n", (int)error);
		return plat::HID_INVALID_HANDLE;
	}
	// A rejected interface is closed here, so the caller only ever receives the handle it keeps.
	if (!vmulti_check_device(handle, usage_page, usage)) {
		plat::hid_close(handle);
		return plat::HID_INVALID_HANDLE;
	}
	return handle;
}

// Returns on the first interface that matches. The caller owns the handle and closes it with
// plat::hid_close.
intptr_t vmulti_find_device(uint16_t usage_page, uint16_t usage)
{
	uint32_t error = 0;
	plat::hid_set *set = plat::hid_enumerate(&error);
	if (!set) {
		blog(LOG_ERROR, "SetupDiGetClassDevs failed: %x\n", error);
		return plat::HID_INVALID_HANDLE;
	}
	printf("\n....looking for our HID device (with UP=0x%x and Usage=0x%x)\n", usage_page,
	       usage);
	fflush(stdout);

	intptr_t handle = plat::HID_INVALID_HANDLE;
	std::string path;
	// Ends only when hid_interface_path returns a negative value. This path string is used just
	// for that test, and vmulti_open_interface fetches the path again.
	for (uint32_t i = 0; plat::hid_interface_path(set, i, &path, &error) >= 0; i++) {
		handle = vmulti_open_interface(set, i, usage_page, usage);
		if (handle != plat::HID_INVALID_HANDLE)
			break;
	}
	// As with opening, the failure is logged only when both usages are nonzero.
	if (handle == plat::HID_INVALID_HANDLE && usage_page && usage)
		blog(LOG_WARNING, "Failure: Could not find our HID device \n");
	plat::hid_set_free(set);
	return handle;
}

vmulti_client *vmulti_alloc(void)
{
	vmulti_client *client = (vmulti_client *)bzalloc(sizeof(vmulti_client));
	// Both handles start invalid, so vmulti_disconnect on a client that never connected closes
	// nothing.
	client->control = plat::HID_INVALID_HANDLE;
	client->message = plat::HID_INVALID_HANDLE;
	return client;
}

void vmulti_free(vmulti_client *client)
{
	bfree(client);
}

int vmulti_connect(vmulti_client *client, uint32_t device_id)
{
	// Must be stored before the searches, because vmulti_check_device reads it through
	// vmulti_wanted_ids.
	vmulti_device_id.store(device_id);
	client->control = vmulti_find_device(0xFF00, 0x0001);
	if (client->control == plat::HID_INVALID_HANDLE)
		return 0;
	client->message = vmulti_find_device(0xFF00, 0x0002);
	if (client->message == plat::HID_INVALID_HANDLE) {
		// Closes the control handle that was already opened, leaving the client fully
		// disconnected.
		vmulti_disconnect(client);
		return 0;
	}
	uint32_t error = 0;
	// The driver's input queue on the message handle is set to 10 reports.
	if (!plat::hid_set_num_input_buffers(client->message, 10, &error)) {
		blog(LOG_ERROR, "failed HidD_SetNumInputBuffers %d\n", (int)error);
		vmulti_disconnect(client);
		return 0;
	}
	return 1;
}

void vmulti_disconnect(vmulti_client *client)
{
	if (client->control != plat::HID_INVALID_HANDLE)
		plat::hid_close(client->control);
	if (client->message != plat::HID_INVALID_HANDLE)
		plat::hid_close(client->message);
	// Both handles are reset afterwards, so a second call closes nothing.
	client->control = plat::HID_INVALID_HANDLE;
	client->message = plat::HID_INVALID_HANDLE;
}

/* Starts a control report in a cleared buffer; returns its inner bytes. */
static uint8_t *vmulti_begin(vmulti_client *client, uint8_t id, uint8_t length)
{
	// Clearing the buffer makes every byte that is not set explicitly zero, such as the reserved
	// keyboard byte.
	memset(client->report, 0, sizeof(client->report));
	client->report[0] = REPORTID_CONTROL;
	client->report[1] = length;
	client->report[2] = id;
	return client->report + 3;
}

/* Writes the report; 0 with the error logged (and in *error) on failure. */
static int vmulti_send(vmulti_client *client, uint32_t *error = NULL)
{
	uint32_t code = 0;
	if (!plat::hid_write(client->control, client->report, sizeof(client->report), &code)) {
		blog(LOG_ERROR, "failed WriteFile %d\n", (int)code);
		if (error)
			*error = code;
		return 0;
	}
	return 1;
}

static void put_u16(uint8_t *p, uint16_t v)
{
	p[0] = (uint8_t)v;
	p[1] = (uint8_t)(v >> 8);
}

int vmulti_update_keyboard(vmulti_client *client, uint8_t modifiers, const uint8_t *usages)
{
	// A length of 9 counts the inner id, modifiers, one zero byte and six usages: 1 + 1 + 1 + 6.
	uint8_t *r = vmulti_begin(client, REPORTID_KEYBOARD, 9);
	r[0] = modifiers;
	memcpy(r + 2, usages, 6);
	uint32_t error = 0;
	if (vmulti_send(client, &error))
		return 1;
	blog(LOG_ERROR, "vmulti_update_keyboard fail %d", (int)error);
	return 0;
}

int vmulti_update_mouse(vmulti_client *client, uint8_t buttons, uint16_t x, uint16_t y,
			uint8_t wheel)
{
	// A length of 7 counts the id, buttons, x and y at two little-endian bytes each, and the
	// wheel.
	uint8_t *r = vmulti_begin(client, REPORTID_MOUSE, 7);
	r[0] = buttons;
	put_u16(r + 1, x);
	put_u16(r + 3, y);
	r[5] = wheel;
	return vmulti_send(client);
}

int vmulti_update_relative_mouse(vmulti_client *client, uint8_t buttons, uint8_t dx, uint8_t dy,
				 uint8_t wheel)
{
	// A length of 5 counts the id, buttons, dx, dy and wheel.
	uint8_t *r = vmulti_begin(client, REPORTID_RELATIVE_MOUSE, 5);
	r[0] = buttons;
	r[1] = dx;
	r[2] = dy;
	r[3] = wheel;
	return vmulti_send(client);
}

int vmulti_update_digi(vmulti_client *client, uint8_t status, uint16_t x, uint16_t y)
{
	// A length of 6 counts the id, status and the two 16-bit coordinates.
	uint8_t *r = vmulti_begin(client, REPORTID_DIGI, 6);
	r[0] = status;
	put_u16(r + 1, x);
	put_u16(r + 3, y);
	return vmulti_send(client);
}

int vmulti_update_joystick(vmulti_client *client, uint16_t arg2, uint8_t arg3, uint8_t arg4,
			   uint8_t arg5, uint8_t arg6, uint8_t arg7, uint8_t arg8)
{
	uint8_t *r = vmulti_begin(client, REPORTID_JOYSTICK, 9);
	// The arguments are placed out of order: arg8, arg4, arg5, arg6, arg3, arg7, then arg2
	// little-endian in inner bytes 6 and 7.
	r[0] = arg8;
	r[1] = arg4;
	r[2] = arg5;
	r[3] = arg6;
	r[4] = arg3;
	r[5] = arg7;
	put_u16(r + 6, arg2);
	return vmulti_send(client);
}

int vmulti_update_multitouch(vmulti_client *client, const vmulti_touch *touches, uint8_t count,
			     uint8_t report_id, uint8_t first_byte)
{
	// Touches go two to a report. With count 3, the first report holds touches 0 and 1 with count
	// byte 3, and the second holds touch 2 with an empty second slot and count byte 0. A count of
	// 0 sends nothing and returns 1.
	for (uint32_t i = 0; i < count; i += 2) {
		uint8_t *r = client->report;
		memset(r, 0, sizeof(client->report));
		// Unlike vmulti_begin, the caller chooses the first byte, and the report goes out as an
		// output report rather than a write.
		r[0] = first_byte;
		r[1] = VMULTI_MULTITOUCH_LENGTH;
		r[2] = report_id;
		memcpy(r + 3, &touches[i], sizeof(vmulti_touch));
		if (i + 1 < count)
			memcpy(r + 13, &touches[i + 1], sizeof(vmulti_touch));
		r[23] = i == 0 ? count : 0;
		uint32_t error = 0;
		if (!plat::hid_set_output_report(client->control, r, sizeof(client->report),
						 &error)) {
			blog(LOG_ERROR, "failed HidD_SetOutputReport %d\n", (int)error);
			return 0;
		}
	}
	return 1;
}

int vmulti_write_message(vmulti_client *client, uint8_t *message)
{
	// Overwrites the caller's first byte, and that byte becomes the inner report id at buffer
	// index 2.
	message[0] = REPORTID_MESSAGE;
	memset(client->report, 0, sizeof(client->report));
	client->report[0] = REPORTID_CONTROL;
	// Two header bytes plus 33 message bytes fill indices 0 to 34 of the 65-byte buffer.
	client->report[1] = VMULTI_MESSAGE_SIZE;
	memcpy(client->report + 2, message, VMULTI_MESSAGE_SIZE);
	return vmulti_send(client);
}

int vmulti_read_message(vmulti_client *client, uint8_t *buffer)
{
	uint32_t error = 0, read = 0;
	// The byte count in read is not passed back to the caller.
	if (!plat::hid_read(client->message, buffer, VMULTI_MESSAGE_SIZE, &read, &error)) {
		blog(LOG_ERROR, "failed ReadFile %d\n", (int)error);
		return 0;
	}
	return 1;
}
