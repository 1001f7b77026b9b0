#include "inject.h"

#include <obs-module.h>

bool inject_keyboard_connect(int32_t id)
{
	blog(LOG_DEBUG, "inject: keyboard %d, not built yet", id);
	return false;
}

void inject_keyboard_disconnect(void)
{
}
