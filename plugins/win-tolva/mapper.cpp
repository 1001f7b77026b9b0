#include "mapper.h"

#include <obs-module.h>

void mapper_init(void)
{
	blog(LOG_DEBUG, "mapper: not built yet");
}

int mapper_select_profile(const char *name, const char *context)
{
	return name && context ? -1 : 0;
}

int mapper_apply(const XINPUT_GAMEPAD *)
{
	return -1;
}
