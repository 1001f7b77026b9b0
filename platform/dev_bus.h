/* dev_bus: what a simulated bus does with one request (inside dev only). */
#pragma once

#include "dev_sim.h"

#include <map>

namespace plat {

struct dev_bus {
	std::map<uint32_t, dev_sim_pad> pads;

	virtual ~dev_bus() {}
	virtual const char *class_id() const = 0;
	/* Carries out a request that got past the injected faults; returns 0
	 * or the error the driver completes it with. */
	virtual uint32_t request(uint32_t code, const uint8_t *in, uint32_t in_len, uint8_t *out,
				 uint32_t out_len, uint32_t *returned) = 0;
};

dev_bus *dev_scpvbus_new(void);
dev_bus *dev_vigembus_new(void);

/* Little-endian fields of request records. */
static inline uint32_t dev_u32(const uint8_t *p)
{
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static inline uint16_t dev_u16(const uint8_t *p)
{
	return (uint16_t)(p[0] | p[1] << 8);
}

} // namespace plat
