/* Filled by the idle-duties work; until then ticks are not counted. */
#include "idle_duties.h"

void activity_tick(bool)
{
}
