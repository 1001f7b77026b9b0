/* The simulated ScpVBus: four Xbox 360 pads, serials 1 to 4. */
#include "dev.h"
#include "dev_bus.h"

#include <string.h>

namespace plat {

namespace {

const uint32_t PLUGIN = 0x2A4000;
const uint32_t UNPLUG = 0x2A4004;
const uint32_t REPORT = 0x2A400C;

struct scpvbus : dev_bus {
	const char *class_id() const override { return DEV_CLASS_SCPVBUS; }

	uint32_t request(uint32_t code, const uint8_t *in, uint32_t in_len, uint8_t *out,
			 uint32_t out_len, uint32_t *returned) override
	{
		if (code != PLUGIN && code != UNPLUG && code != REPORT)
			return DEV_ERROR_INVALID_FUNCTION;
		// Each record starts with its own length as a little-endian u32 (28 for reports, 16
		// otherwise), followed by the serial, which must be 1 to 4. A 16-byte plug-in record for
		// serial 5 fails with DEV_ERROR_INVALID_PARAMETER.
		uint32_t size = code == REPORT ? 28 : 16;
		if (in_len != size || dev_u32(in) != size)
			return DEV_ERROR_INVALID_PARAMETER;
		uint32_t serial = dev_u32(in + 4);
		if (serial < 1 || serial > 4)
			return DEV_ERROR_INVALID_PARAMETER;
		// Plugging a serial twice, or unplugging or reporting one not plugged, fails with
		// DEV_ERROR_INVALID_PARAMETER.
		bool plugged = pads.count(serial) != 0;

		if (code == PLUGIN) {
			if (plugged)
				return DEV_ERROR_INVALID_PARAMETER;
			dev_sim_pad pad = {};
			pad.serial = serial;
			pads[serial] = pad;
			return 0;
		}
		if (code == UNPLUG) {
			if (!plugged)
				return DEV_ERROR_INVALID_PARAMETER;
			pads.erase(serial);
			return 0;
		}
		/* Report: u8 0, u8 0x14, the 12-byte state, zeros; 9 bytes of
		 * feedback come back. */
		if (!plugged || in[8] != 0x00 || in[9] != 0x14 || out_len < 9)
			return DEV_ERROR_INVALID_PARAMETER;
		dev_sim_pad &pad = pads[serial];
		// Record bytes 10 to 21 become the pad's last report; `reports` counts the accepted ones.
		pad.report.assign(in + 10, in + 22);
		pad.reports++;
		memset(out, 0, 9);
		// The 9-byte reply is zeros after its leading 0x09.
		out[0] = 0x09;
		*returned = 9;
		return 0;
	}
};

} // namespace

dev_bus *dev_scpvbus_new(void)
{
	return new scpvbus();
}

} // namespace plat
