#include "control.h"

#include <obs-module.h>

void control_init(void)
{
	blog(LOG_DEBUG, "control: not built yet");
}

void control_cleanup(void)
{
}
