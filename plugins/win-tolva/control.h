/* Control messages and input dispatch; one control slot per player. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

struct control_slot;

void control_init(void);
void control_cleanup(void);
/* NULL for player 2 or more. */
struct control_slot *control_slot_get(uint32_t player);
void control_slot_set_member(struct control_slot *slot, bool member);
void control_slot_reset(uint32_t player);
void control_handle_message(struct control_slot *slot, const uint8_t *bytes, int32_t length);
uint32_t control_effective_player(struct control_slot *slot);
