/* Filled by the host duties work; until then ticks are ignored. */
#include "idle_duties.h"

void activity_tick(bool)
{
}
