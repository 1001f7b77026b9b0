/*
 * Loads gamepad mapping profiles from .qvp text files into a store keyed by lower-cased process
 * name, and turns gamepad states into keyboard and mouse input. mapper_load_file parses each file
 * line by line into a zeroed profile, where each "button: binding" line fills one binding of one
 * layer and may carry a label after '@'. mapper_select_profile makes one stored profile active.
 * mapper_apply then picks a layer from the held base-layer modifiers and injects up to six keys,
 * the modifiers and the mouse events of that layer.
 */
#include "mapper.h"

#include "inject.h"
#include "string_helpers.h"
#include "strmap.h"

#include <obs-module.h>
#include <util/platform.h>

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

// fgets reads at most 599 characters per call, so a longer line arrives in pieces and each piece
// is parsed as a line of its own.
#define MAPPER_LINE_SIZE 600
#define MAPPER_STICK_LEFT 16
#define MAPPER_STICK_RIGHT 17
// One past the highest index (guide, 18); mapper_button_index returns it for an unmatched name,
// and mapper_parse_line then ignores the line.
#define MAPPER_UNKNOWN_BUTTON 19

/* Profiles by lower-cased process name; written only while the module
 * loads. */
static struct strmap mapper_store = {NULL, 0, 0, sizeof(struct mapper_profile)};
static std::atomic<struct mapper_profile *> mapper_active{nullptr};

/* Button names in the order they are tried, with their index. */
static const struct {
	// Matched as a prefix. The one-letter names end in a space, so "a @Jump" matches "a " but a
	// bare "a" matches nothing.
	const char *name;
	uint32_t index;
} mapper_button_names[] = {
	{"backbutton", 5},     {"start", 4},           {"y ", 15},           {"a ", 12},
	{"x ", 14},            {"b ", 13},             {"left thumb", 6},    {"right thumb", 7},
	{"left trigger", 10},  {"right trigger", 11},  {"left shoulder", 8}, {"right shoulder", 9},
	{"dpad down", 1},      {"dpad left", 2},       {"dpad up", 0},       {"dpad right", 3},
	{"guide", 18},         {"left stick", 16},     {"right stick", 17},
};

/* The next token split at `delimiters`, trimmed; NULL when there is none.
 * Like strtok_trim, with the caller's own position (strtok_r). */
static char *token_trim(char *text, const char *delimiters, char **save)
{
	char *token = strtok_r(text, delimiters, save);
	return token ? str_trim(token) : NULL;
}

static void copy_text(char *dst, size_t size, const char *src)
{
	snprintf(dst, size, "%s", src);
}

// Returns 0 for an unknown name, which callers read as "no key". Letters count up from 0x04 ("C"
// gives 0x06). "D1" gives 0x31 - 0x13 = 0x1E, and "D0" is special-cased. "NumPad1" gives 0x31 +
// 0x28 = 0x59. "F1" gives 0x31 + 0x09 = 0x3A, and "F10" gives 0x30 + 0x13 = 0x43.
uint8_t key_name_to_hid(const char *name)
{
	size_t n = strlen(name);
	if (n == 1 && name[0] >= 'A' && name[0] <= 'Z')
		return (uint8_t)(name[0] - 'A' + 0x04);
	if (n == 2 && name[0] == 'D')
		return name[1] == '0' ? 0x27 : (uint8_t)(name[1] - 0x13);
	if (n == 7 && str_starts_with(name, "NumPad"))
		return name[6] == '0' ? 0x62 : (uint8_t)(name[6] + 0x28);
	if (n == 2 && name[0] == 'F')
		return (uint8_t)(name[1] + 0x09);
	if (n == 3 && str_starts_with(name, "F1"))
		return (uint8_t)(name[2] + 0x13);
	static const struct {
		const char *name;
		uint8_t usage;
	} names[] = {
		{"Up", 0x52},           {"Left", 0x50},        {"Down", 0x51},
		{"Right", 0x4F},        {"Return", 0x28},      {"Escape", 0x29},
		{"Back", 0x2A},         {"Space", 0x2C},       {"Tab", 0x2B},
		{"Hash", 0x32},         {"Capital", 0x39},     {"Divide", 0x54},
		{"Multiply", 0x55},     {"Subtract", 0x56},    {"Add", 0x57},
		{"Decimal", 0x63},      {"NumLock", 0x53},     {"OemQuestion", 0x38},
		{"Oem5", 0x31},         {"OemMinus", 0x2D},    {"Oemplus", 0x2E},
		{"OemOpenBrackets", 0x2F}, {"Oem6", 0x30},     {"Oem1", 0x33},
		{"Oem7", 0x34},         {"Oemcomma", 0x36},    {"OemPeriod", 0x37},
		{"Oemtilde", 0x35},
	};
	for (const auto &e : names)
		if (strcmp(name, e.name) == 0)
			return e.usage;
	return 0;
}

// Bit i of the result stands for the i-th name, so "LShiftKey" gives 1 << 1 = 0x02 and "RWin"
// gives 0x80.
uint8_t modifier_name_to_hid(const char *name)
{
	static const char *names[] = {"LControlKey", "LShiftKey", "LMenu", "LWin",
				      "RControlKey", "RShiftKey", "RMenu", "RWin"};
	for (int i = 0; i < 8; i++)
		if (strcmp(name, names[i]) == 0)
			return (uint8_t)(1 << i);
	return 0;
}

// The first entry that prefixes the name wins, so the table's order decides between names that
// share a prefix.
static uint32_t mapper_button_index(const char *name)
{
	for (const auto &b : mapper_button_names)
		if (str_starts_with(name, b.name))
			return b.index;
	return MAPPER_UNKNOWN_BUTTON;
}

/* "key" followed by one name: a key, a modifier, or modifier+key. */
static void mapper_parse_key(char *name, struct mapper_binding *b)
{
	// "LShiftKey+A" gives modifier 0x02 with the key of "A". The '+' is overwritten by a NUL, so
	// when the part before it is not a modifier, only that part is looked up below.
	char *plus = strchr(name, '+');
	if (plus) {
		*plus = 0;
		uint8_t modifier = modifier_name_to_hid(name);
		if (modifier) {
			b->kind = MAPPER_KIND_KEY;
			b->value = key_name_to_hid(plus + 1);
			b->modifiers = modifier;
			return;
		}
	}
	uint8_t usage = key_name_to_hid(name);
	uint8_t modifier = modifier_name_to_hid(name);
	if (usage) {
		b->kind = MAPPER_KIND_KEY;
		b->value = usage;
		b->modifiers = 0;
	} else if (modifier) {
		b->kind = MAPPER_KIND_KEY;
		b->value = 0;
		b->modifiers = modifier;
	}
}

/* The right part of a button line. */
static void mapper_parse_binding(char *right, struct mapper_binding *b)
{
	// Reset first: the stick-keys case ORs into value, and an empty or unrecognised right part
	// leaves the binding off.
	b->kind = MAPPER_KIND_NONE;
	b->value = 0;
	/* "mouse ... left/middle/right" (else movement), "modifier ...
	 * alt1/alt2/back" (else none): 1 to 3 by the ending. */
	static const char *const mouse[] = {"left", "middle", "right"};
	static const char *const layer[] = {"alt1", "alt2", "back"};
	bool is_mouse = str_starts_with(right, "mouse");
	if (is_mouse || str_starts_with(right, "modifier")) {
		b->kind = is_mouse ? MAPPER_KIND_MOUSE : MAPPER_KIND_LAYER;
		// Every ending is tried, so "mouse right" gives 3, while a bare "mouse" keeps 0, which
		// mapper_apply treats as movement.
		for (uint32_t i = 0; i < 3; i++)
			if (str_ends_with(right, (is_mouse ? mouse : layer)[i]))
				b->value = i + 1;
		return;
	}
	char *save = NULL;
	char *word = strtok_r(right, " ", &save);
	if (!word || strcmp(word, "key") != 0)
		return;
	char *names[4] = {NULL};
	int count = 0;
	while (count < 4 && (word = strtok_r(NULL, " ", &save)))
		names[count++] = word;
	// "key W S A D" packs up, down, left and right as one byte each: W | S << 8 | A << 16 | D <<
	// 24. When there is only one name, or the second name is not a key, only the first name
	// counts.
	if (count >= 2 && key_name_to_hid(names[1])) {
		b->kind = MAPPER_KIND_STICK_KEYS;
		for (int i = 0; i < count; i++)
			b->value |= (uint32_t)key_name_to_hid(names[i]) << (8 * i);
	} else if (count >= 1) {
		mapper_parse_key(names[0], b);
	}
}

static void mapper_parse_line(char *line, struct mapper_profile *p)
{
	// Strips the line end that fgets keeps. The value stops at the next ':', so "title: A: B"
	// gives the title "A".
	line[strcspn(line, "\r\n")] = 0;
	char *save = NULL;
	char *left = token_trim(line, ":", &save);
	if (!left)
		return;
	char *right = token_trim(NULL, ":", &save);
	// Writable, because mapper_parse_binding tokenizes in place. A button line without ':'
	// therefore switches its binding off.
	char empty[1] = "";
	if (!right)
		right = empty;

	if (str_starts_with(left, "process")) {
		std::string name;
		for (const char *c = right; *c; c++)
			if (*c != '"')
				name += *c;
		/* A name that does not fit would select another game. */
		if (name.size() < sizeof(p->process))
			copy_text(p->process, sizeof(p->process), name.c_str());
		return;
	}
	if (str_starts_with(left, "title")) {
		copy_text(p->title, sizeof(p->title), right);
		return;
	}

	static const struct {
		const char *prefix;
		uint32_t layer;
	} layers[] = {{"back ", MAPPER_LAYER_BACK},
		      {"alt1 ", MAPPER_LAYER_ALT1},
		      {"alt2 ", MAPPER_LAYER_ALT2}};
	uint32_t layer = MAPPER_LAYER_BASE;
	char *name = left;
	// The prefixes end in a space, so "backbutton" stays a base-layer button. For example, "alt1 a
	// @Jump" selects layer ALT1, button "a " (index 12) and the label "Jump".
	for (const auto &l : layers) {
		if (str_starts_with(left, l.prefix)) {
			layer = l.layer;
			name = left + strlen(l.prefix);
			while (isspace((unsigned char)*name))
				name++;
			break;
		}
	}
	uint32_t index = mapper_button_index(name);
	if (index == MAPPER_UNKNOWN_BUTTON)
		return;
	struct mapper_binding *b = &p->layers[layer][index];
	char *at = strchr(name, '@');
	if (at)
		copy_text(b->label, sizeof(b->label), str_trim(at + 1));
	mapper_parse_binding(right, b);
}

void mapper_load_file(const char *path)
{
	FILE *file = os_fopen(path, "r");
	if (!file) {
		fputs("Error opening file", stdout);
		fflush(stdout);
		return;
	}
	struct mapper_profile *profile =
		(struct mapper_profile *)bzalloc(sizeof(struct mapper_profile));
	char line[MAPPER_LINE_SIZE];
	while (fgets(line, sizeof(line), file))
		mapper_parse_line(line, profile);
	fclose(file);
	if (profile->process[0]) {
		profile->enabled = 1;
		mapper_store_profile(profile->process, profile);
	}
	bfree(profile);
}

// Folds single bytes only, so non-ASCII letters in UTF-8 names keep their case. The unsigned cast
// keeps the argument of tolower in range.
static std::string lower(const char *text)
{
	std::string s(text);
	for (char &c : s)
		c = (char)tolower((unsigned char)c);
	return s;
}

void mapper_store_profile(const char *process_name, const struct mapper_profile *profile)
{
	strmap_set(&mapper_store, lower(process_name).c_str(), profile);
}

void load_mappers(const char *folder)
{
	os_dir_t *dir = os_opendir(folder);
	if (!dir) {
		blog(LOG_INFO, "load_mappers fail: %s does not exist or could not be read.",
		     folder);
		return;
	}
	/* By name, as the listing of the host's file system gives them. */
	std::vector<std::string> names;
	while (struct os_dirent *entry = os_readdir(dir))
		if (!entry->directory && str_ends_with(entry->d_name, ".qvp"))
			names.push_back(entry->d_name);
	os_closedir(dir);
	// Sorted bytewise, so files load in the same order whatever order the listing returns.
	std::sort(names.begin(), names.end());
	for (const std::string &name : names)
		mapper_load_file((std::string(folder) + name).c_str());
}

static void mapper_disable(void *value, void *)
{
	((struct mapper_profile *)value)->enabled = 0;
}

void mapper_load_folders(const char *data_folder, const char *config_folder)
{
	// Profiles are disabled first. A profile whose file is gone stays stored, but
	// mapper_select_profile refuses it.
	strmap_foreach(&mapper_store, mapper_disable, NULL);
	if (data_folder) {
		std::string folder = data_folder;
		if (folder.empty() || folder.back() != '/')
			folder += '/';
		load_mappers((folder + "qvp/default/").c_str());
	}
	if (config_folder)
		load_mappers(config_folder);
}

void mapper_load_all(void)
{
	obs_module_t *module = obs_current_module();
	const char *data = module ? obs_get_module_data_path(module) : NULL;
	char *config = module ? obs_module_get_config_path(module, "qvp/") : NULL;
	mapper_load_folders(data, config);
	bfree(config);
}

void mapper_clear(void)
{
	// Cleared before the free, so no mapper_apply that starts afterwards loads a pointer into the
	// freed store.
	mapper_active.store(nullptr);
	strmap_free(&mapper_store);
}

void mapper_init(void)
{
	mapper_clear();
	mapper_load_all();
}

int mapper_select_profile(const char *name, const char *context)
{
	// Cleared first, so a failed selection leaves none active. The lower-cased lookup lets
	// "Game.EXE" find "game.exe".
	mapper_active.store(nullptr);
	if (!name || !context)
		return 0;
	struct mapper_profile *profile =
		(struct mapper_profile *)strmap_get(&mapper_store, lower(name).c_str());
	if (!profile || profile->enabled < 1)
		return -1;
	mapper_active.store(profile);
	return 0;
}

/* Adds a usage in the next free place; false when all six are taken. */
static bool mapper_add(uint8_t *usages, int *count, uint8_t usage)
{
	if (*count >= 6)
		return false;
	usages[(*count)++] = usage;
	return true;
}

/* Stick keys: up, down, left, right by the stick's direction. */
static void mapper_stick_keys(uint32_t keys, int32_t x, int32_t y, uint8_t *usages, int *count)
{
	// No key is pressed while the stick is inside a radius of 8000.
	int64_t ax = x < 0 ? -(int64_t)x : x, ay = y < 0 ? -(int64_t)y : y;
	if (ax * ax + ay * ay <= 8000LL * 8000LL)
		return;
	uint8_t up = (uint8_t)keys, down = (uint8_t)(keys >> 8);
	uint8_t left = (uint8_t)(keys >> 16), right = (uint8_t)(keys >> 24);
	// An axis presses its key when it exceeds half of the other axis. For x = 20000, y = -15000:
	// 40000 > 15000 presses right, and 30000 > 20000 presses down, so both keys go out.
	if (ax * 2 > ay && x != 0)
		mapper_add(usages, count, x < 0 ? left : right);
	if (*count < 6 && ay * 2 > ax && y != 0)
		mapper_add(usages, count, y < 0 ? down : up);
}

int mapper_apply(const XINPUT_GAMEPAD *state)
{
	struct mapper_profile *profile = mapper_active.load();
	if (!profile || !state)
		return -1;

	/* Each button's state: pressed as 1, triggers their value, sticks
	 * x in the low and y in the high 16 bits. */
	uint32_t value[MAPPER_BUTTONS] = {0};
	// The low ten wButtons bits, in bit order, give button indices 0 to 9.
	static const uint16_t bits[] = {0x0001, 0x0002, 0x0004, 0x0008, 0x0010,
					0x0020, 0x0040, 0x0080, 0x0100, 0x0200};
	for (int i = 0; i < 10; i++)
		value[i] = (state->wButtons & bits[i]) ? 1 : 0;
	value[10] = state->bLeftTrigger;
	value[11] = state->bRightTrigger;
	value[12] = (state->wButtons & XINPUT_GAMEPAD_A) ? 1 : 0;
	value[13] = (state->wButtons & XINPUT_GAMEPAD_B) ? 1 : 0;
	value[14] = (state->wButtons & XINPUT_GAMEPAD_X) ? 1 : 0;
	value[15] = (state->wButtons & XINPUT_GAMEPAD_Y) ? 1 : 0;
	// Each axis is stored as its 16-bit pattern and sign-extended back in the loop, so -1 is
	// stored as 0xFFFF and read back as -1.
	value[16] = (uint16_t)state->sThumbLX | (uint32_t)(uint16_t)state->sThumbLY << 16;
	value[17] = (uint16_t)state->sThumbRX | (uint32_t)(uint16_t)state->sThumbRY << 16;
	value[18] = (state->wButtons & XINPUT_GAMEPAD_GUIDE) ? 1 : 0;

	/* The pressed layer modifier with the highest button index decides. */
	static const uint32_t layer_of[] = {MAPPER_LAYER_BASE, MAPPER_LAYER_ALT1,
					    MAPPER_LAYER_ALT2, MAPPER_LAYER_BACK};
	// Only base-layer bindings switch layers, and a higher index overwrites a lower one. With alt1
	// on the left shoulder and alt2 on the right shoulder both held, index 9 wins and ALT2 is
	// used.
	uint32_t layer = MAPPER_LAYER_BASE;
	for (int i = 0; i < MAPPER_BUTTONS; i++) {
		const struct mapper_binding *b = &profile->layers[MAPPER_LAYER_BASE][i];
		if (b->kind == MAPPER_KIND_LAYER && value[i] && b->value <= 3)
			layer = layer_of[b->value];
	}

	uint8_t usages[6] = {0};
	uint8_t modifiers = 0;
	int count = 0;
	// Once six keys are taken, higher-index buttons are skipped for this call, mouse bindings
	// included.
	for (int i = 0; i < MAPPER_BUTTONS && count < 6; i++) {
		const struct mapper_binding *b = &profile->layers[layer][i];
		int32_t x = (int16_t)(value[i] & 0xFFFF), y = (int16_t)(value[i] >> 16);
		if (b->kind == MAPPER_KIND_KEY && value[i]) {
			mapper_add(usages, &count, (uint8_t)b->value);
			modifiers |= (uint8_t)b->modifiers;
		} else if (b->kind == MAPPER_KIND_STICK_KEYS && value[i]) {
			mapper_stick_keys(b->value, x, y, usages, &count);
		} else if (b->kind == MAPPER_KIND_MOUSE && b->value >= 1 && b->value <= 3) {
			struct mouse_event event = {MOUSE_EVENT_RELATIVE, 0, 0};
			inject_mouse_button(&event, b->value - 1, value[i] == 0);
		} else if (b->kind == MAPPER_KIND_MOUSE && b->value == 0) {
			// This is integer division: x = 30000 moves 20 units per call, and a deflection under
			// 1500 moves nothing.
			struct mouse_event event = {MOUSE_EVENT_RELATIVE, x / 1500, -y / 1500};
			inject_mouse_move(&event);
		}
	}
	inject_keyboard_report(modifiers, usages);
	return 0;
}
