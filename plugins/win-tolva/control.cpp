/* Filled by the control work; until then messages are ignored. */
#include "control.h"

#include <obs-module.h>

void control_init(void)
{
	blog(LOG_DEBUG, "control: not built yet");
}

void control_cleanup(void)
{
}

struct control_slot *control_slot_get(uint32_t)
{
	return nullptr;
}

void control_slot_set_member(struct control_slot *, bool)
{
}

void control_slot_reset(uint32_t)
{
}

void control_handle_message(struct control_slot *, const uint8_t *, int32_t)
{
}

uint32_t control_effective_player(struct control_slot *)
{
	return 0;
}
