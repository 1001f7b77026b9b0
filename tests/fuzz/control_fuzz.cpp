// control_handle_message under arbitrary messages: no read outside the
// message, and the calls it makes depend only on the message's own bytes
// (the same message twice makes the same calls).
#include "control.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string trace;

void record(const control_call *c)
{
	char buf[256];
	snprintf(buf, sizeof(buf), "%s t%u r%d k%u,%u m%u,%d,%d p%u,%u,%u,%d,%d,%d,%d pl%d l%u;",
		 c->what, c->target, c->release, c->key.vk, c->key.modifiers, c->mouse.flags,
		 c->mouse.x, c->mouse.y, c->pad.wButtons, c->pad.bLeftTrigger, c->pad.bRightTrigger,
		 c->pad.sThumbLX, c->pad.sThumbLY, c->pad.sThumbRX, c->pad.sThumbRY, c->player,
		 c->length);
	trace += buf;
	trace.append((const char *)c->bytes, c->length < sizeof(c->bytes) ? c->length : sizeof(c->bytes));
	if (!strcmp(c->what, "button") && c->target > 2)
		abort();
}

std::string run(uint32_t player, bool foreground_only, const uint8_t *m, size_t n)
{
	control_slot_reset(0);
	control_slot_reset(1);
	control_slot *slot = control_slot_get(player);
	slot->sender.foreground_only = foreground_only;
	trace.clear();
	control_handle_message(slot, m, (int32_t)n);
	return trace;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool ready = [] {
		control_init();
		control_set_call_hook(record);
		return true;
	}();
	(void)ready;
	if (size < 1 || size - 1 > CONTROL_MESSAGE_MAX)
		return 0;
	uint32_t player = data[0] & 1;
	bool foreground_only = data[0] & 2;
	/* A copy of exactly the message's size, so reads past it are caught. */
	uint8_t *m = (uint8_t *)malloc(size - 1 ? size - 1 : 1);
	memcpy(m, data + 1, size - 1);
	/* The same message twice does the same: nothing of the first is
	 * read back by the second. */
	std::string a = run(player, foreground_only, m, size - 1);
	std::string b = run(player, foreground_only, m, size - 1);
	free(m);
	if (a != b)
		abort();
	return 0;
}
