/* Gamepad mapping profiles (.qvp): player 0's gamepad turned into keys and
 * mouse actions for games that take no gamepad. */
#pragma once

#include "pad_front.h"

#include <stdint.h>

#define MAPPER_BUTTONS 19
#define MAPPER_LAYERS 4
#define MAPPER_NAME_MAX 260
#define MAPPER_LABEL_MAX 64

/* Layers in a profile. */
#define MAPPER_LAYER_BASE 0
#define MAPPER_LAYER_BACK 1
#define MAPPER_LAYER_ALT1 2
#define MAPPER_LAYER_ALT2 3

/* Binding kinds. */
#define MAPPER_KIND_NONE 0
#define MAPPER_KIND_KEY 1
#define MAPPER_KIND_STICK_KEYS 2
#define MAPPER_KIND_MOUSE 3
#define MAPPER_KIND_LAYER 4

/* What one gamepad button does in one layer. */
struct mapper_binding {
	char label[MAPPER_LABEL_MAX]; /* kept, not used for injection */
	uint32_t kind;
	/* key: HID usage; stick keys: up, down, left, right usages in bytes
	 * 0 to 3; mouse: 0 movement, 1 left, 2 middle, 3 right; layer: 1
	 * "alt1", 2 "alt2", 3 "back", 0 none. */
	uint32_t value;
	uint32_t modifiers; /* key: HID keyboard modifier bits */
};

struct mapper_profile {
	uint32_t enabled;
	char process[MAPPER_NAME_MAX];
	char title[MAPPER_NAME_MAX];
	struct mapper_binding layers[MAPPER_LAYERS][MAPPER_BUTTONS];
};

/* Empties the store and loads the profiles of the module's folders. */
void mapper_init(void);
/* Disables every profile, then loads the module's data folder's
 * "qvp/default/" and its configuration folder's "qvp/". */
void mapper_load_all(void);
/* mapper_load_all with the two folders given (either may be NULL). */
void mapper_load_folders(const char *data_folder, const char *config_folder);
/* Every ".qvp" file of the folder, by name. */
void load_mappers(const char *folder);
void mapper_load_file(const char *path);
void mapper_store_profile(const char *process_name, const struct mapper_profile *profile);
/* Empties the store; no profile is active afterwards. */
void mapper_clear(void);

/* Makes the enabled profile of the game `name` (its executable without
 * ".exe") active; 0 when one is, -1 otherwise; with no name or context the
 * choice is cleared and 0 returned. */
int mapper_select_profile(const char *name, const char *context);
/* Applies the active profile to player 0's pad state; -1 without one. */
int mapper_apply(const XINPUT_GAMEPAD *state);

/* HID keyboard usage of a key name, 0 when unknown. */
uint8_t key_name_to_hid(const char *name);
/* HID keyboard modifier bit of a modifier name, 0 when unknown. */
uint8_t modifier_name_to_hid(const char *name);
