/* Filled by the idle duties work; until then auto-close is only stored. */
#include "idle_duties.h"

#include <atomic>

static std::atomic<bool> auto_close{true};

void set_auto_close(bool enabled)
{
	auto_close.store(enabled);
}
