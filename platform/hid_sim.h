/* hid_sim: the simulated HID devices behind hid.h. A vmulti device presents
 * its collections (keyboard, mice, digitizer, joystick, control, message) as
 * interfaces; writes to its control collection are checked against the
 * report layouts, decoded and recorded. Every operation can be told to fail
 * with a given error, writes can hang. */
#pragma once

#include <stdint.h>
#include <vector>

namespace plat {

enum hid_sim_op {
	HID_SIM_ENUMERATE, /* device ignored */
	HID_SIM_PATH,
	HID_SIM_OPEN,
	HID_SIM_PREPARSED,
	HID_SIM_ATTRIBUTES,
	HID_SIM_CAPS, /* the error is the status returned */
	HID_SIM_WRITE,
	HID_SIM_SET_OUTPUT,
	HID_SIM_SET_BUFFERS,
	HID_SIM_READ,
	HID_SIM_OP_COUNT
};

/* One report the control collection accepted. */
struct hid_sim_report {
	bool set_output; /* sent with hid_set_output_report (multitouch) */
	std::vector<uint8_t> bytes;
	uint8_t id; /* inner report id; multitouch: the caller's report id */
	/* Decoded: mice and digitizer (status in buttons), keyboard. */
	uint8_t buttons;
	int32_t x;
	int32_t y;
	int32_t wheel;
	uint8_t modifiers;
	uint8_t keys[6];
};

struct hid_sim_stats {
	int open_handles;
	int opens_read_only;
	int opens_read_write;
	int buffer_sets; /* successful hid_set_num_input_buffers */
	uint32_t input_buffers;
};

/* A vmulti device with these ids; without the message collection when
 * `with_message` is false. Returns its id. */
int hid_sim_add_vmulti(uint16_t vendor_id, uint16_t product_id, bool with_message = true);
/* Another HID device with one collection. */
int hid_sim_add_device(uint16_t vendor_id, uint16_t product_id, uint16_t usage_page,
		       uint16_t usage);
void hid_sim_reset(void);

/* The next `times` operations fail with `error` (-1: until cleared with 0). */
void hid_sim_fail(int device, hid_sim_op op, uint32_t error, int times);
/* Writes wait until hid_sim_release. */
void hid_sim_hang(int device);
void hid_sim_release(int device);

std::vector<hid_sim_report> hid_sim_reports(int device);
void hid_sim_clear_reports(int device);
hid_sim_stats hid_sim_get_stats(int device);
void hid_sim_queue_message(int device, const uint8_t message[33]);
/* Enumeration sets and preparsed records not yet freed. */
int hid_sim_open_sets(void);
int hid_sim_open_preparsed(void);

} // namespace plat
