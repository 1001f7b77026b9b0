#include "mapper.h"

#include <obs-module.h>

void mapper_init(void)
{
	blog(LOG_DEBUG, "mapper: not built yet");
}
