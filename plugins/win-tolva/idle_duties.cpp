/* Filled by the host duties work; until then ticks are ignored and
 * auto-close is only stored. */
#include "idle_duties.h"

#include <atomic>

static std::atomic<bool> auto_close{true};

void activity_tick(bool)
{
}

void set_auto_close(bool enabled)
{
	auto_close.store(enabled);
}
