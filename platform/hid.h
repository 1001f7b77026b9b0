/* hid: HID class device interfaces: enumeration, open, attributes and
 * top-level usage, reports written and read. The devices behind it are
 * simulated here (hid_sim.h). Results carry Windows error values. */
#pragma once

#include <stdint.h>
#include <string>

namespace plat {

typedef intptr_t hid_handle;
constexpr hid_handle HID_INVALID_HANDLE = -1;

constexpr uint32_t HIDP_STATUS_SUCCESS = 0x00110000;
constexpr uint32_t HIDP_STATUS_INVALID_PREPARSED_DATA = 0xC0110001;

enum : uint32_t {
	HID_ERROR_INVALID_FUNCTION = 1,
	HID_ERROR_FILE_NOT_FOUND = 2,
	HID_ERROR_ACCESS_DENIED = 5,
	HID_ERROR_INVALID_HANDLE = 6,
	HID_ERROR_GEN_FAILURE = 31,
	HID_ERROR_INVALID_PARAMETER = 87,
	HID_ERROR_NO_DATA = 232,
	HID_ERROR_DEVICE_NOT_CONNECTED = 1167,
};

/* The present HID interfaces at the time of the call. */
struct hid_set;
struct hid_preparsed;

/* NULL with *error when the set cannot be had. */
hid_set *hid_enumerate(uint32_t *error);
/* 1 with the path, 0 when it cannot be read (*error set), -1 past the last. */
int hid_interface_path(hid_set *set, uint32_t index, std::string *path, uint32_t *error);
void hid_set_free(hid_set *set);

/* Shared for reading and writing, open-existing; for writing too when
 * `write` is set. HID_INVALID_HANDLE with *error on failure. */
hid_handle hid_open(const std::string &path, bool write, uint32_t *error);
void hid_close(hid_handle handle);

bool hid_get_preparsed(hid_handle handle, hid_preparsed **data);
void hid_free_preparsed(hid_preparsed *data);
bool hid_get_attributes(hid_handle handle, uint16_t *vendor_id, uint16_t *product_id);
/* HIDP_STATUS_SUCCESS with the top-level collection's usage page and usage. */
uint32_t hid_get_caps(hid_preparsed *data, uint16_t *usage_page, uint16_t *usage);

/* An output report through the interrupt pipe (WriteFile). */
bool hid_write(hid_handle handle, const void *bytes, uint32_t len, uint32_t *error);
/* An output report through the control pipe (HidD_SetOutputReport). */
bool hid_set_output_report(hid_handle handle, const void *bytes, uint32_t len, uint32_t *error);
bool hid_set_num_input_buffers(hid_handle handle, uint32_t count, uint32_t *error);
/* One input report (ReadFile); *read is the number of bytes read. */
bool hid_read(hid_handle handle, void *bytes, uint32_t len, uint32_t *read, uint32_t *error);

} // namespace plat
