/* The simulated ViGEmBus: Xbox 360 and DualShock 4 pads by serial. */
#include "dev.h"
#include "dev_bus.h"

namespace plat {

namespace {

const uint32_t CHECK_VERSION = 0x2AA00C;
const uint32_t PLUGIN_TARGET = 0x2AA004;
const uint32_t WAIT_DEVICE_READY = 0x2AA010;
const uint32_t UNPLUG_TARGET = 0x2AA008;
const uint32_t XUSB_SUBMIT_REPORT = 0x2AA808;
const uint32_t DS4_SUBMIT_REPORT = 0x2AA80C;

// The fixed record length each known code needs; 0 marks codes that request() rejects with
// DEV_ERROR_INVALID_FUNCTION.
uint32_t request_size(uint32_t code)
{
	switch (code) {
	case CHECK_VERSION:
	case WAIT_DEVICE_READY:
	case UNPLUG_TARGET:
		return 8;
	case PLUGIN_TARGET:
		return 16;
	case XUSB_SUBMIT_REPORT:
	case DS4_SUBMIT_REPORT:
		return 20;
	}
	return 0;
}

struct vigembus : dev_bus {
	const char *class_id() const override { return DEV_CLASS_VIGEMBUS; }

	uint32_t request(uint32_t code, const uint8_t *in, uint32_t in_len, uint8_t *out,
			 uint32_t out_len, uint32_t *returned) override
	{
		uint32_t size = request_size(code);
		if (!size)
			return DEV_ERROR_INVALID_FUNCTION;
		// As on ScpVBus, the first u32 must repeat the record's length. The u32 at offset 4 is the
		// version for CHECK_VERSION and the serial for every other code.
		if (in_len != size || dev_u32(in) != size)
			return DEV_ERROR_INVALID_PARAMETER;
		uint32_t value = dev_u32(in + 4);
		// Only version 1 is accepted; this request touches no pad.
		if (code == CHECK_VERSION)
			return value == 1 ? 0u : (uint32_t)DEV_ERROR_INVALID_PARAMETER;

		uint32_t serial = value;
		auto pad = pads.find(serial);
		bool plugged = pad != pads.end();
		switch (code) {
		case PLUGIN_TARGET: {
			uint32_t type = dev_u32(in + 8);
			// Serial 0 is refused, as are a serial already taken (including one from
			// dev_sim_occupy) and any type but 0 or 2. Vendor and product ids come from offsets 12
			// and 14.
			if (serial == 0 || plugged || (type != 0 && type != 2))
				return DEV_ERROR_INVALID_PARAMETER;
			dev_sim_pad p = {};
			p.serial = serial;
			p.type = type;
			p.vendor_id = dev_u16(in + 12);
			p.product_id = dev_u16(in + 14);
			pads[serial] = p;
			return 0;
		}
		case WAIT_DEVICE_READY:
			return plugged ? 0u : (uint32_t)DEV_ERROR_DEVICE_NOT_CONNECTED;
		case UNPLUG_TARGET:
			if (!plugged)
				return DEV_ERROR_DEVICE_NOT_CONNECTED;
			pads.erase(pad);
			return 0;
		default: {
			// Reached only by the two submit codes. XUSB_SUBMIT_REPORT needs a pad of type 0 and
			// DS4_SUBMIT_REPORT one of type 2; anything else gives DEV_ERROR_DEVICE_NOT_CONNECTED.
			uint32_t type = code == XUSB_SUBMIT_REPORT ? 0 : 2;
			if (!plugged || pad->second.type != type)
				return DEV_ERROR_DEVICE_NOT_CONNECTED;
			/* XUSB: 12 bytes; DS4: 10 bytes and 2 zero bytes. */
			uint32_t n = type == 0 ? 12 : 10;
			// Both copies end within the 20-byte record: offset 8 plus 12 bytes is 20.
			pad->second.report.assign(in + 8, in + 8 + n);
			pad->second.reports++;
			return 0;
		}
		}
	}
};

} // namespace

dev_bus *dev_vigembus_new(void)
{
	return new vigembus();
}

} // namespace plat
