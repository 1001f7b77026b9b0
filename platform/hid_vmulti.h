/* hid_vmulti: how the simulated vmulti device takes a report on its control
 * collection (inside hid only). */
#pragma once

#include "hid_sim.h"

namespace plat {

/* Checks and decodes a report written to the control collection; 0 or the
 * error the write fails with. */
uint32_t hid_vmulti_decode(const uint8_t *bytes, uint32_t len, bool set_output,
			   hid_sim_report *report);

} // namespace plat
