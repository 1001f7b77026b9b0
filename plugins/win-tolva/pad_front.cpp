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
