#include "inject.h"

#include "vmulti.h"

#include <input.h>

#include <obs-module.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#define INJECT_ROLLOVER 6

/* HID keyboard modifier bits. */
#define MOD_CTRL (0x01 | 0x10)
#define MOD_ALT (0x04 | 0x40)

/* The vmulti device's report (modifiers, rollover, buttons) is one for every
 * holder: a key, modifier or button is in it while any holder holds it, so
 * the device counts its holders. On the input stream path each holder's
 * keys and buttons are its own, on the desktop it injects into. */
struct inject_state {
	vmulti_client *client;
	bool connected;
	int32_t device_id;
	uint32_t failures;
	/* The last keyboard report the device took: what is down there. */
	uint8_t modifiers;
	uint8_t rollover[INJECT_ROLLOVER];
	uint8_t buttons; /* the vmulti report's: left 0x01, right 0x02, middle 0x04 */
	/* What the plain calls hold. */
	inject_holder own;
	/* Holders of each usage, modifier bit and button (bits 0x01, 0x02,
	 * 0x04) on the vmulti device. */
	uint16_t usage_holders[256];
	uint16_t modifier_holders[8];
	uint16_t button_holders[3];
	/* Counted when the device's keyboard (or its buttons) was last emptied
	 * for every holder at once: a holder's vmulti holds from before are
	 * no longer in the report nor counted. */
	uint32_t keys_epoch;
	uint32_t buttons_epoch;
};

static inject_state inj = {.client = NULL, .connected = false, .device_id = 1};
/* The holder the plain calls of this thread act for; none: the process's. */
static thread_local inject_holder *thread_holder = NULL;

static inject_holder *plain_holder(void)
{
	return thread_holder ? thread_holder : &inj.own;
}

inject_holder_scope::inject_holder_scope(struct inject_holder *holder) : before(thread_holder)
{
	thread_holder = holder;
}

inject_holder_scope::~inject_holder_scope()
{
	thread_holder = before;
}

/* Recursive: a failed report reconnects from inside a report. Nothing
 * under it waits for an X display: the input stream queues each record
 * for its display's own thread (plat input). */
static std::recursive_mutex inject_lock;
typedef std::lock_guard<std::recursive_mutex> inject_guard;

/* Windows virtual-key code to HID keyboard usage; 0 when not mapped. */
static uint8_t inject_vk_to_usage(uint32_t vk)
{
	if (vk >= 0x31 && vk <= 0x39)
		return (uint8_t)(vk - 0x13);
	if (vk == 0x30)
		return 0x27;
	if (vk >= 0x41 && vk <= 0x5A)
		return (uint8_t)(vk - 0x3D);
	if (vk >= 0x70 && vk <= 0x7B)
		return (uint8_t)(vk - 0x36);
	if (vk >= 0x61 && vk <= 0x69)
		return (uint8_t)(vk - 0x08);
	static const uint8_t table[][2] = {
		{0x60, 0x62}, {0x08, 0x2A}, {0x0D, 0x28}, {0x1B, 0x29}, {0x20, 0x2C},
		{0x25, 0x50}, {0x26, 0x52}, {0x27, 0x4F}, {0x28, 0x51}, {0x6A, 0x55},
		{0x6B, 0x57}, {0x6C, 0x64}, {0x6D, 0x56}, {0x6E, 0x63}, {0x6F, 0x54},
		{0x90, 0x53}, {0xBA, 0x33}, {0xBB, 0x2E}, {0xBC, 0x36}, {0xBD, 0x2D},
		{0xBE, 0x37}, {0xBF, 0x38}, {0xC0, 0x35}, {0xDB, 0x2F}, {0xDC, 0x31},
		{0xDD, 0x30}, {0xDE, 0x34},
	};
	for (const auto &e : table)
		if (e[0] == vk)
			return e[1];
	return 0;
}

/* The modifier bit of a virtual-key code; 0 for other keys. */
static uint8_t inject_vk_to_modifier(uint32_t vk)
{
	switch (vk) {
	case 0x10:
	case 0xA0:
		return 0x02;
	case 0xA1:
		return 0x20;
	case 0x11:
	case 0xA2:
		return 0x01;
	case 0xA3:
		return 0x10;
	case 0x12:
	case 0xA4:
		return 0x04;
	case 0xA5:
		return 0x40;
	}
	return 0;
}

/* Ctrl+Alt+Del (also the numeric pad's decimal key), Ctrl+Alt+End, Alt+F4. */
static bool inject_usage_blocked(uint8_t usage, uint8_t modifiers)
{
	bool ctrl = modifiers & MOD_CTRL, alt = modifiers & MOD_ALT;
	if ((usage == 0x4C || usage == 0x4D || usage == 0x63) && ctrl && alt)
		return true;
	return usage == 0x3D && alt;
}

/* The same chords by virtual-key code, for the input stream path. */
static bool inject_vk_blocked(uint32_t vk, uint8_t modifiers)
{
	bool ctrl = modifiers & MOD_CTRL, alt = modifiers & MOD_ALT;
	if ((vk == 0x2E || vk == 0x23 || vk == 0x6E) && ctrl && alt)
		return true;
	return vk == 0x73 && alt;
}

static bool rollover_holds(const uint8_t *rollover, uint8_t usage)
{
	return std::find(rollover, rollover + INJECT_ROLLOVER, usage) != rollover + INJECT_ROLLOVER;
}

/* The newest key first; the sixth falls out. */
static void rollover_add(uint8_t *rollover, uint8_t usage)
{
	if (rollover_holds(rollover, usage))
		return;
	memmove(rollover + 1, rollover, INJECT_ROLLOVER - 1);
	rollover[0] = usage;
}

static void rollover_remove(uint8_t *rollover, uint8_t usage)
{
	uint8_t *end = rollover + INJECT_ROLLOVER;
	uint8_t *at = std::find(rollover, end, usage);
	if (at == end)
		return;
	memmove(at, at + 1, (size_t)(end - at - 1));
	end[-1] = 0;
}

/* The report's modifier bits and buttons: those with a holder. */
static uint8_t held_modifier_bits(void)
{
	uint8_t bits = 0;
	for (int i = 0; i < 8; i++)
		if (inj.modifier_holders[i])
			bits |= (uint8_t)(1u << i);
	return bits;
}

static uint8_t held_button_bits(const uint16_t *holders)
{
	uint8_t bits = 0;
	for (int i = 0; i < 3; i++)
		if (holders[i])
			bits |= (uint8_t)(1u << i);
	return bits;
}

static int bit_index(uint8_t bit)
{
	return __builtin_ctz(bit);
}

/* A holder's vmulti holds from before the device was emptied for every
 * holder are gone from the report and its counts: forgotten here too. */
static void holder_sync_keys(inject_holder *h)
{
	if (h->keys_epoch == inj.keys_epoch)
		return;
	for (uint8_t &k : h->keys)
		k &= (uint8_t)~INJECT_HELD_VMULTI;
	h->modifiers = 0;
	h->keys_epoch = inj.keys_epoch;
}

static void holder_sync_buttons(inject_holder *h)
{
	if (h->buttons_epoch == inj.buttons_epoch)
		return;
	if (inj.connected)
		h->buttons = 0;
	h->buttons_epoch = inj.buttons_epoch;
}

/* The device's keyboard is emptied for every holder. */
static void forget_key_holders(void)
{
	memset(inj.usage_holders, 0, sizeof(inj.usage_holders));
	memset(inj.modifier_holders, 0, sizeof(inj.modifier_holders));
	inj.keys_epoch++;
}

static void forget_button_holders(void)
{
	memset(inj.button_holders, 0, sizeof(inj.button_holders));
	inj.buttons_epoch++;
}

/* The keyboard report as the holders hold it: the modifiers with a holder
 * and, of the device's last report, the keys with one. What a holder's end
 * lifted but the device refused to let go is left out, and so goes up with
 * the next report the device takes. */
static void held_report(uint8_t *modifiers, uint8_t *rollover)
{
	*modifiers = held_modifier_bits();
	memset(rollover, 0, INJECT_ROLLOVER);
	int n = 0;
	for (uint8_t usage : inj.rollover)
		if (usage && inj.usage_holders[usage])
			rollover[n++] = usage;
}

/* Sends a keyboard report; true when the device took it, which is then
 * what is down there. A refused one counts towards a reconnect (which may
 * empty the device for every holder). */
static bool inject_try_keyboard(uint8_t modifiers, const uint8_t *rollover)
{
	if (!vmulti_update_keyboard(inj.client, modifiers, rollover)) {
		inject_keyboard_reconnect();
		return false;
	}
	inj.modifiers = modifiers;
	memcpy(inj.rollover, rollover, INJECT_ROLLOVER);
	return true;
}

static void inject_send_held(void)
{
	uint8_t modifiers, rollover[INJECT_ROLLOVER];
	held_report(&modifiers, rollover);
	inject_try_keyboard(modifiers, rollover);
}

/* Input of a thread whose desktop is gone goes nowhere: said once, until
 * input goes through again. A display too far behind its senders refuses
 * input: said once (a flood meets it record after record). */
static std::atomic<bool> desktop_gone_said{false};
static std::atomic<bool> display_behind_said{false};

/* With `lift`, a release of what a holder's end lifts: taken however far
 * behind the display is. */
static bool inject_send(const plat::input_record &record, uint32_t *error, bool lift = false)
{
	*error = 0;
	uint32_t taken = lift ? plat::input_send_release(&record, 1, error)
			      : plat::input_send(&record, 1, error);
	if (taken == 1) {
		desktop_gone_said = false;
		return true;
	}
	if (*error == plat::INPUT_ERROR_NO_DESKTOP && !desktop_gone_said.exchange(true))
		blog(LOG_WARNING, "input: the desktop this thread was attached to is gone; "
				  "its input goes nowhere");
	if (*error == plat::INPUT_ERROR_BUSY && !display_behind_said.exchange(true))
		blog(LOG_WARNING, "input: a display is too far behind its senders; "
				  "input is refused while it is (said once)");
	return false;
}

/* A failed injection is logged, except what inject_send says once. */
static void log_send_failure(int level, uint32_t error)
{
	if (error != plat::INPUT_ERROR_NO_DESKTOP && error != plat::INPUT_ERROR_BUSY)
		blog(level, "SendInput fail %d", (int)error);
}

static bool inject_send_mouse(int32_t dx, int32_t dy, int32_t data, uint32_t flags,
			      uint32_t *error, bool lift = false)
{
	plat::input_record r = {};
	r.type = plat::INPUT_MOUSE;
	r.dx = dx;
	r.dy = dy;
	r.mouse_data = data;
	r.mouse_flags = flags;
	return inject_send(r, error, lift);
}

bool inject_keyboard_connect(int32_t id)
{
	inject_guard guard(inject_lock);
	if (inj.connected)
		return true;
	if (!inj.client)
		inj.client = vmulti_alloc();
	if (id > 0)
		inj.device_id = id;
	inj.connected = vmulti_connect(inj.client, (uint32_t)inj.device_id) == 1;
	inject_keyboard_release_all();
	return inj.connected;
}

void inject_keyboard_disconnect(void)
{
	inject_guard guard(inject_lock);
	if (inj.connected) {
		vmulti_disconnect(inj.client);
		inj.connected = false;
	}
	if (inj.client) {
		vmulti_free(inj.client);
		inj.client = NULL;
	}
}

/* A key's release at its holder's end, on the input stream path. */
static void inject_stream_lift_key(uint32_t vk)
{
	plat::input_record r = {};
	r.type = plat::INPUT_KEYBOARD;
	r.vk = (uint16_t)vk;
	r.key_flags = plat::INPUT_KEY_UP;
	uint32_t error;
	if (!inject_send(r, &error, true))
		log_send_failure(LOG_ERROR, error);
}

/* Lifts the holder's keys (lock held): on the input stream path each is
 * released where the thread injects, behind what its display is behind
 * on; on vmulti they leave the holders' report, which the caller sends. A
 * release that went nowhere (its desktop is gone) is not tried again on
 * another desktop later. */
static void inject_lift_keys(inject_holder *h)
{
	holder_sync_keys(h);
	for (uint32_t vk = 0; vk < 256; vk++) {
		if (h->keys[vk] & INJECT_HELD_STREAM)
			inject_stream_lift_key(vk);
		uint8_t usage = inject_vk_to_usage(vk);
		/* Out of the report once no other holder holds it. */
		if ((h->keys[vk] & INJECT_HELD_VMULTI) && usage && inj.usage_holders[usage])
			inj.usage_holders[usage]--;
		h->keys[vk] = 0;
	}
	for (int i = 0; i < 8; i++)
		if ((h->modifiers & (1u << i)) && inj.modifier_holders[i])
			inj.modifier_holders[i]--;
	h->modifiers = 0;
}

void inject_keyboard_release_all(void)
{
	inject_guard guard(inject_lock);
	inject_lift_keys(plain_holder());
	if (!inj.connected)
		return;
	/* The device's report starts empty, for every holder. */
	forget_key_holders();
	plain_holder()->keys_epoch = inj.keys_epoch;
	inj.modifiers = 0;
	memset(inj.rollover, 0, sizeof(inj.rollover));
	vmulti_update_keyboard(inj.client, inj.modifiers, inj.rollover);
}

void inject_keyboard_reconnect(void)
{
	inject_guard guard(inject_lock);
	inj.failures++;
	if (inj.failures != 3)
		return;
	inject_keyboard_disconnect();
	if (inject_keyboard_connect(inj.device_id))
		inj.failures = 0;
}

/* A key or modifier stays in the device's report while any holder holds
 * it: a holder's release lifts it only when that holder was its last. The
 * holder, and the chords, follow the reports the device took: one it
 * refused changes nothing. */
static void inject_key_vmulti(inject_holder *h, uint32_t vk, bool release)
{
	holder_sync_keys(h);
	uint8_t mods, rollover[INJECT_ROLLOVER];
	held_report(&mods, rollover);
	uint8_t modifier = inject_vk_to_modifier(vk);
	if (modifier) {
		bool had = h->modifiers & modifier;
		uint16_t &holders = inj.modifier_holders[bit_index(modifier)];
		if (!release && !had)
			mods |= modifier;
		else if (release && had && holders == 1)
			mods &= (uint8_t)~modifier;
		if (mods != inj.modifiers && !inject_try_keyboard(mods, rollover))
			return;
		if (!release && !had) {
			holders++;
			h->modifiers |= modifier;
		} else if (release && had) {
			holders--;
			h->modifiers &= (uint8_t)~modifier;
		}
		return;
	}
	uint8_t usage = inject_vk_to_usage(vk);
	if (!usage || inject_usage_blocked(usage, inj.modifiers | mods))
		return;
	bool had = h->keys[vk] & INJECT_HELD_VMULTI;
	uint16_t &holders = inj.usage_holders[usage];
	if (!release) {
		rollover_add(rollover, usage);
		if (!inject_try_keyboard(mods, rollover) || had)
			return;
		holders++;
		h->keys[vk] |= INJECT_HELD_VMULTI;
		return;
	}
	if (holders > (had ? 1 : 0)) {
		/* another holder still holds it */
		if (had) {
			holders--;
			h->keys[vk] &= (uint8_t)~INJECT_HELD_VMULTI;
		}
		return;
	}
	if (!had || !rollover_holds(rollover, usage)) {
		/* The release of a key not held (or fallen out of the
		 * rollover): a short tap. Once its press is taken, the
		 * holder holds it until its release is. */
		rollover_add(rollover, usage);
		if (!inject_try_keyboard(mods, rollover))
			return;
		if (!had) {
			holders++;
			h->keys[vk] |= INJECT_HELD_VMULTI;
		}
	}
	rollover_remove(rollover, usage);
	if (!inject_try_keyboard(mods, rollover))
		return;
	holders--;
	h->keys[vk] &= (uint8_t)~INJECT_HELD_VMULTI;
}

static bool inject_stream_send_key(inject_holder *h, uint32_t vk, bool release);

/* The chords are told by the holder's own modifiers, as the display took
 * them: a press or release it refused changes nothing. */
static void inject_key_stream(inject_holder *h, uint32_t vk, bool release)
{
	uint8_t modifier = inject_vk_to_modifier(vk);
	if (!modifier && inject_vk_blocked(vk, h->modifiers))
		return;
	if (!inject_stream_send_key(h, vk, release) || !modifier)
		return;
	h->modifiers = release ? (uint8_t)(h->modifiers & ~modifier)
			       : (uint8_t)(h->modifiers | modifier);
}

/* True when the display took it; only then does the holder follow. */
static bool inject_stream_send_key(inject_holder *h, uint32_t vk, bool release)
{
	plat::input_record r = {};
	r.type = plat::INPUT_KEYBOARD;
	r.vk = (uint16_t)vk;
	r.key_flags = release ? (uint32_t)plat::INPUT_KEY_UP : 0u;
	uint32_t error;
	if (!inject_send(r, &error)) {
		log_send_failure(LOG_ERROR, error);
		return false;
	}
	if (vk < 256)
		h->keys[vk] = release ? (uint8_t)(h->keys[vk] & ~INJECT_HELD_STREAM)
				      : (uint8_t)(h->keys[vk] | INJECT_HELD_STREAM);
	return true;
}

void inject_key_held(struct inject_holder *holder, const struct key_event *event, bool release)
{
	if (!holder || !event || event->vk >= 256)
		return;
	inject_guard guard(inject_lock);
	if (inj.connected)
		inject_key_vmulti(holder, event->vk, release);
	else
		inject_key_stream(holder, event->vk, release);
}

void inject_key(const struct key_event *event, bool release)
{
	inject_key_held(plain_holder(), event, release);
}

void inject_keyboard_report(uint8_t modifiers, const uint8_t *usages)
{
	inject_guard guard(inject_lock);
	if (!inj.connected)
		return;
	if (!vmulti_update_keyboard(inj.client, modifiers, usages))
		inject_keyboard_reconnect();
}

void inject_mouse_button_held(struct inject_holder *holder, const struct mouse_event *event,
			      uint32_t button, bool release)
{
	static const struct {
		uint8_t mask;
		uint32_t down;
		uint32_t up;
	} buttons[] = {
		{VMULTI_MOUSE_LEFT, plat::INPUT_MOUSE_LEFT_DOWN, plat::INPUT_MOUSE_LEFT_UP},
		{VMULTI_MOUSE_MIDDLE, plat::INPUT_MOUSE_MIDDLE_DOWN, plat::INPUT_MOUSE_MIDDLE_UP},
		{VMULTI_MOUSE_RIGHT, plat::INPUT_MOUSE_RIGHT_DOWN, plat::INPUT_MOUSE_RIGHT_UP},
	};
	(void)event;
	if (!holder || button > INJECT_BUTTON_RIGHT)
		return;
	inject_guard guard(inject_lock);
	uint8_t mask = buttons[button].mask;
	if (inj.connected) {
		/* A button stays down while any holder holds it. */
		holder_sync_buttons(holder);
		bool had = holder->buttons & mask;
		uint16_t holders[3];
		memcpy(holders, inj.button_holders, sizeof(holders));
		if (!release && !had)
			holders[bit_index(mask)]++;
		else if (release && had)
			holders[bit_index(mask)]--;
		uint8_t held = held_button_bits(holders);
		if (vmulti_update_relative_mouse(inj.client, held, 0, 0, 0)) {
			inj.buttons = held;
			memcpy(inj.button_holders, holders, sizeof(holders));
			holder->buttons = release ? (uint8_t)(holder->buttons & ~mask)
						  : (uint8_t)(holder->buttons | mask);
		}
		return;
	}
	/* What the holder holds follows what the input stream took. */
	uint8_t mine = release ? (uint8_t)(holder->buttons & ~mask)
			       : (uint8_t)(holder->buttons | mask);
	uint32_t error;
	if (inject_send_mouse(0, 0, 0, release ? buttons[button].up : buttons[button].down,
			      &error))
		holder->buttons = mine;
}

void inject_mouse_button(const struct mouse_event *event, uint32_t button, bool release)
{
	inject_mouse_button_held(plain_holder(), event, button, release);
}

/* A relative report delta: -127 to 127. */
static uint8_t inject_relative_delta(int32_t v)
{
	if (v > 255)
		return 127;
	return (uint8_t)(int8_t)(std::max(v, -255) / 2);
}

/* An absolute report position: 0 to 32767. */
static uint16_t inject_absolute_position(int32_t v)
{
	return (uint16_t)(std::clamp(v, 0, 65535) / 2);
}

/* Sends a move (lock held): absolute in desktop units or relative. On
 * vmulti it carries the buttons the holders hold: one that a holder's end
 * could not lift goes up with the first report the device takes. */
static void inject_send_move(int32_t x, int32_t y, bool relative)
{
	if (inj.connected) {
		uint8_t held = held_button_bits(inj.button_holders);
		bool taken;
		if (relative)
			taken = vmulti_update_relative_mouse(inj.client, held,
							     inject_relative_delta(x),
							     inject_relative_delta(y), 0);
		else
			taken = vmulti_update_mouse(inj.client, held, inject_absolute_position(x),
						    inject_absolute_position(y), 0);
		if (taken)
			inj.buttons = held;
		return;
	}
	uint32_t flags = relative ? plat::INPUT_MOUSE_MOVE
				  : plat::INPUT_MOUSE_MOVE | plat::INPUT_MOUSE_ABSOLUTE;
	uint32_t error;
	if (!inject_send_mouse(x, y, 0, flags, &error))
		log_send_failure(LOG_WARNING, error);
}

void inject_mouse_move(const struct mouse_event *event)
{
	if (!event)
		return;
	inject_guard guard(inject_lock);
	inject_send_move(event->x, event->y, event->flags & MOUSE_EVENT_RELATIVE);
}

/* Puts v on the nearest edge of lo..hi; true when it was outside. */
static bool inject_keep_inside(int32_t *v, int32_t lo, int32_t hi)
{
	if (*v >= lo && *v <= hi)
		return false;
	*v = *v < lo ? lo : hi;
	return true;
}

void inject_mouse_move_in_window(const struct mouse_event *event, uint64_t window)
{
	if (!event || !window)
		return;
	int32_t screen_w, screen_h, cx, cy;
	plat::input_rect rect;
	if (!plat::input_screen_size(&screen_w, &screen_h) || screen_w <= 0 || screen_h <= 0 ||
	    !plat::input_window_client_rect(window, &rect))
		return;
	double sx = 65536.0 / screen_w, sy = 65536.0 / screen_h;

	/* The allowed area: client points (1, 1) to (width - 1, height - 1). */
	int32_t left = (int32_t)((rect.left + 1) * sx);
	int32_t top = (int32_t)((rect.top + 1) * sy);
	int32_t right = std::max(left, (int32_t)((rect.left + rect.width - 1) * sx));
	int32_t bottom = std::max(top, (int32_t)((rect.top + rect.height - 1) * sy));

	/* Asked of the thread's display before the lock: no other sender waits
	 * for this display's answer. */
	bool relative = event->flags & MOUSE_EVENT_RELATIVE;
	if (relative && !plat::input_cursor_pos(&cx, &cy))
		return;
	inject_guard guard(inject_lock);
	if (!relative) {
		int32_t x = left + (int32_t)((right - left) * (event->x / 65535.0));
		int32_t y = top + (int32_t)((bottom - top) * (event->y / 65535.0));
		inject_send_move(x, y, false);
		return;
	}
	int32_t tx = (int32_t)((cx + event->x) * sx);
	int32_t ty = (int32_t)((cy + event->y) * sy);
	bool outside = false, absolute = false;
	if (inject_keep_inside(&tx, left, right)) {
		outside = true;
		absolute = rect.width < screen_w;
	}
	if (inject_keep_inside(&ty, top, bottom)) {
		outside = true;
		absolute = rect.height < screen_h;
	}
	if (outside && absolute)
		inject_send_move(tx, ty, false);
	else
		inject_send_move(event->x, event->y, true);
}

void inject_mouse_wheel(const struct mouse_event *event)
{
	if (!event)
		return;
	inject_guard guard(inject_lock);
	uint32_t error;
	if (inj.connected) {
		if (event->y != 0) {
			int32_t notches = std::clamp(event->y, -15240, 15240) / 120;
			uint8_t held = held_button_bits(inj.button_holders);
			if (vmulti_update_relative_mouse(inj.client, held, 0, 0,
							 (uint8_t)(int8_t)notches))
				inj.buttons = held;
		}
		return;
	}
	if (event->y != 0)
		inject_send_mouse(0, 0, event->y, plat::INPUT_MOUSE_WHEEL, &error);
	if (event->x != 0)
		inject_send_mouse(0, 0, event->x, plat::INPUT_MOUSE_HWHEEL, &error);
}

/* Lifts the holder's buttons (lock held), left, right, middle; on vmulti
 * they leave the report, which is sent when it changed. */
static void inject_lift_buttons(inject_holder *h)
{
	if (inj.connected) {
		/* Its buttons go up where it was their last holder. */
		holder_sync_buttons(h);
		for (int i = 0; i < 3; i++)
			if ((h->buttons & (1u << i)) && inj.button_holders[i])
				inj.button_holders[i]--;
		uint8_t held = held_button_bits(inj.button_holders);
		if (held != inj.buttons && vmulti_update_relative_mouse(inj.client, held, 0, 0, 0))
			inj.buttons = held;
		h->buttons = 0;
		return;
	}
	static const struct {
		uint8_t mask;
		uint32_t up;
	} order[] = {
		{VMULTI_MOUSE_LEFT, plat::INPUT_MOUSE_LEFT_UP},
		{VMULTI_MOUSE_RIGHT, plat::INPUT_MOUSE_RIGHT_UP},
		{VMULTI_MOUSE_MIDDLE, plat::INPUT_MOUSE_MIDDLE_UP},
	};
	uint32_t error;
	for (const auto &b : order) {
		if (!(h->buttons & b.mask))
			continue;
		inject_send_mouse(0, 0, 0, b.up, &error, true);
		h->buttons &= (uint8_t)~b.mask;
	}
}

void inject_mouse_release_buttons(void)
{
	inject_guard guard(inject_lock);
	if (inj.connected) {
		/* Every button of the device's report goes up, for every
		 * holder; where the report is refused, the plain calls' own
		 * buttons are lifted all the same. */
		if (inj.buttons && vmulti_update_relative_mouse(inj.client, 0, 0, 0, 0)) {
			inj.buttons = 0;
			forget_button_holders();
			plain_holder()->buttons_epoch = inj.buttons_epoch;
		} else {
			inject_lift_buttons(plain_holder());
		}
		plain_holder()->buttons = 0;
		return;
	}
	inject_lift_buttons(plain_holder());
}

void inject_release_held(struct inject_holder *holder, bool buttons)
{
	if (!holder)
		return;
	inject_guard guard(inject_lock);
	holder_sync_keys(holder);
	bool had_keys = holder->modifiers != 0;
	for (uint8_t k : holder->keys)
		had_keys = had_keys || (k & INJECT_HELD_VMULTI);
	inject_lift_keys(holder);
	if (had_keys && inj.connected)
		inject_send_held();
	if (buttons)
		inject_lift_buttons(holder);
}

void inject_holder_forget(struct inject_holder *holder)
{
	if (!holder)
		return;
	inject_guard guard(inject_lock);
	/* Its input stream presses went to the desktop that is gone. */
	for (uint8_t &k : holder->keys)
		k &= (uint8_t)~INJECT_HELD_STREAM;
	if (!inj.connected) {
		holder->buttons = 0;
		holder->modifiers = 0;
		return;
	}
	holder_sync_keys(holder);
	bool had_keys = holder->modifiers != 0;
	for (uint8_t k : holder->keys)
		had_keys = had_keys || (k & INJECT_HELD_VMULTI);
	inject_lift_keys(holder);
	if (had_keys)
		inject_send_held();
	inject_lift_buttons(holder);
}

bool inject_holder_holds(const struct inject_holder *holder)
{
	if (holder->modifiers || holder->buttons)
		return true;
	for (uint8_t k : holder->keys)
		if (k)
			return true;
	return false;
}

void inject_reset_for_test(void)
{
	inject_guard guard(inject_lock);
	inject_keyboard_disconnect();
	inj = inject_state{};
	inj.device_id = 1;
	desktop_gone_said = false;
	display_behind_said = false;
}
