/* control: the players' control messages. Input goes to the input devices,
 * an IDR request to the host's video encoder, and the player-coordination
 * messages become server messages to the clients. */
#include "control.h"

#include "client_session.h"
#include "desk.h"
#include "game_list.h"
#include "mapper.h"
#include "plugin_settings.h"
#include "process_cleanup.h"
#include "rtsp_client.h"
#include "rtsp_media.h"
#include "rtsp_output.h"
#include "secure_mode.h"
#include "server_message.h"
#include "settings_push.h"

#include <obs-module.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string.h>
#include <string>
#include <vector>

namespace {

enum : uint16_t {
	MSG_INPUT = 0x0207,
	MSG_IDR = 0x0301,
	MSG_SESSION_START = 0x0305,
	MSG_SLOTS = 0x0307,
	MSG_RELAY = 0x0401,
	MSG_SWAP = 0x0402,
};

enum : uint32_t {
	INPUT_BUTTON = 0x05,
	INPUT_MOVE = 0x08,
	INPUT_KEY = 0x0A,
	INPUT_PAD = 0x1E,
	INPUT_WHEEL = 0xA0,
};

#define INPUT_HEADER 10 /* type, 4 unread bytes, input_type */

control_slot slots[2];
/* Guards player 1's pad_plugged. */
std::mutex slot_mutex;
/* One state change at a time on each pad (the mapping with pad 0's): a
 * pad never waits for another pad's, nor for the mapping's injection. The
 * replug of pad 0, which takes pad 1 down too, holds both, pad 0's first. */
std::mutex pad_mutex[2];
std::atomic<bool> swap_players{false};
std::atomic<bool> remote_play{false};
std::atomic<uint32_t> pad_failures{0};

std::mutex capture_mutex;
obs_source_t *capture_source; /* guarded by capture_mutex */

std::atomic<void (*)(const control_call *)> call_hook{nullptr};

} // namespace

/* What a sender holds, by the desktop it pressed it on and that desktop's
 * display then, so that its releases go there, and nowhere once that
 * desktop is gone or has another display. */
struct held_place {
	std::string desktop;
	std::string display;
	inject_holder holder;
};
struct control_held {
	std::vector<std::unique_ptr<held_place>> places;
};

namespace {

/* The rule of control.h, checked: a sender is used by one thread at a time
 * (its carrier's). A use that finds another under way is said once. */
class sender_use {
public:
	explicit sender_use(control_sender *sender) : sender(sender)
	{
		mine = !__atomic_exchange_n(&sender->in_use, 1, __ATOMIC_ACQUIRE);
		if (!mine && !__atomic_exchange_n(&sender->strayed, 1, __ATOMIC_RELAXED))
			blog(LOG_ERROR, "control: a sender %p is used off its carrier's thread",
			     (void *)sender);
	}
	~sender_use()
	{
		if (mine)
			__atomic_store_n(&sender->in_use, 0, __ATOMIC_RELEASE);
	}
	sender_use(const sender_use &) = delete;
	sender_use &operator=(const sender_use &) = delete;

private:
	control_sender *sender;
	bool mine;
};

/* One message being handled: its slot, its sender, its bytes, and where
 * its keys and buttons are held (none when it cannot press). */
struct message_ctx {
	control_slot *slot;
	control_sender *sender;
	const uint8_t *m;
	uint32_t n;
	inject_holder *holder;
};

uint16_t le16(const uint8_t *p)
{
	return (uint16_t)(p[0] | (p[1] << 8));
}

uint16_t be16(const uint8_t *p)
{
	return (uint16_t)((p[0] << 8) | p[1]);
}

uint32_t be32(const uint8_t *p)
{
	return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

uint32_t main_pad(void)
{
	return (uint32_t)plugin_settings_get()->main_controller_id;
}

void show(control_call &call)
{
	auto hook = call_hook.load();
	if (hook)
		hook(&call);
}

/* The desktop a message of the sender acts on: a guest's (a time-limited
 * first player, or a time-limited second player while secure mode lasts) is
 * its private desktop while that is the input desktop, and none otherwise
 * (false); anyone else's is the owner's desktop. */
bool session_desktop(const control_sender *sender, uint32_t player, std::string *name)
{
	if (sender->time_limited && (player == 0 || is_secure_mode()))
		return guest_desktop_get(name);
	if (!default_desktop_get(name))
		*name = PLAT_DEFAULT_DESKTOP;
	return true;
}

/* Where the sender's presses on `desktop` are held. A place whose desktop
 * has another display now (a new private X server) is one nothing can be
 * released on any more: what it held is forgotten. */
inject_holder *held_place_for(control_sender *sender, const std::string &desktop)
{
	std::string display;
	plat::desk_display(desktop, &display);
	if (!sender->held)
		sender->held = new control_held;
	for (auto &place : sender->held->places) {
		if (place->desktop != desktop)
			continue;
		if (place->display != display) {
			place->display = display;
			inject_holder_forget(&place->holder);
		}
		return &place->holder;
	}
	auto place = std::make_unique<held_place>();
	place->desktop = desktop;
	place->display = display;
	place->holder = {};
	sender->held->places.push_back(std::move(place));
	return &sender->held->places.back()->holder;
}

/* Releases what the sender holds, each on the desktop it was pressed on
 * while that desktop has the same display, else nowhere; with `buttons`
 * its mouse buttons too. What went nowhere is forgotten all the same. */
void held_release(control_sender *sender, bool buttons)
{
	if (!sender->held)
		return;
	for (auto &place : sender->held->places) {
		if (!inject_holder_holds(&place->holder))
			continue;
		std::string display;
		plat::desk_display(place->desktop, &display);
		bool same = display == place->display;
		plat::desk_thread_scope scope(same ? place->desktop : PLAT_NO_DESKTOP);
		inject_release_held(&place->holder, buttons);
	}
}

/* The hand-offs, each shown to the test hook first. */

void hand_key(inject_holder *holder, const key_event &key, bool release)
{
	control_call c = {"key"};
	c.key = key;
	c.release = release;
	show(c);
	inject_key_held(holder, &key, release);
}

void hand_move(const mouse_event &event)
{
	control_call c = {"move"};
	c.mouse = event;
	show(c);
	inject_mouse_move(&event);
}

void hand_move_in_window(const mouse_event &event, plat::window_id window)
{
	control_call c = {"move_in_window"};
	c.mouse = event;
	c.target = (uint32_t)window;
	show(c);
	inject_mouse_move_in_window(&event, window);
}

void hand_button(inject_holder *holder, const mouse_event &event, uint32_t index, bool release)
{
	control_call c = {"button"};
	c.mouse = event;
	c.target = index;
	c.release = release;
	show(c);
	inject_mouse_button_held(holder, &event, index, release);
}

void hand_wheel(const mouse_event &event)
{
	control_call c = {"wheel"};
	c.mouse = event;
	show(c);
	inject_mouse_wheel(&event);
}

uint32_t hand_pad(uint32_t pad, const XINPUT_GAMEPAD &state)
{
	control_call c = {"pad"};
	c.target = pad;
	c.pad = state;
	show(c);
	return XOutputSetState(pad, &state);
}

void hand_mapper(const XINPUT_GAMEPAD &state)
{
	control_call c = {"mapper"};
	c.pad = state;
	show(c);
	mapper_apply(&state);
}

void hand_ds4_state(const XINPUT_GAMEPAD &state)
{
	control_call c = {"ds4_state"};
	c.pad = state;
	show(c);
	ds4_pad_set_state(0, &state);
}

void hand_ds4_touch(bool pressed)
{
	control_call c = {"ds4_touch"};
	c.release = !pressed;
	show(c);
	ds4_pad_set_touch(0, pressed);
}

void send_to(bool to_player, uint32_t channel, const uint8_t *bytes, uint32_t length,
	     int32_t player)
{
	control_call c = {to_player ? "to_player" : "to_others"};
	c.target = channel;
	c.player = player;
	c.length = length;
	memcpy(c.bytes, bytes, length < sizeof(c.bytes) ? length : sizeof(c.bytes));
	show(c);
	if (to_player)
		rtsp_send_message_to_player(channel, bytes, length, player);
	else
		rtsp_send_message_to_others(channel, bytes, length, player);
}

/* The smallest message of each kind that holds every field read. */
uint32_t input_min_length(uint32_t input_type)
{
	switch (input_type) {
	case INPUT_KEY:
	case INPUT_MOVE:
	case INPUT_WHEEL:
		return 18;
	case INPUT_BUTTON:
		return 15;
	case INPUT_PAD:
		return 34;
	default:
		return INPUT_HEADER;
	}
}

uint32_t message_min_length(uint16_t type)
{
	switch (type) {
	case MSG_INPUT:
		return INPUT_HEADER;
	case MSG_RELAY:
		return 4;
	default:
		return 2;
	}
}

/* The capture window when it is in front of the calling thread's desktop,
 * else 0. Whether it is in front is asked of that desktop's display outside
 * the capture mutex: no sender waits there on another sender's display. */
plat::window_id capture_window_in_front(void)
{
	plat::window_id w;
	{
		std::lock_guard<std::mutex> lock(capture_mutex);
		w = capture_get_window(false);
	}
	return w && window_is_foreground(w) ? w : 0;
}

/* The capture window in front, else the launcher's window, else 0. */
plat::window_id window_for_input(void)
{
	plat::window_id w = capture_window_in_front();
	return w ? w : find_launcher_window();
}

bool capture_in_front(void)
{
	return capture_window_in_front() != 0;
}

void input_key(const message_ctx &x)
{
	const uint8_t *m = x.m;
	key_event key = {};
	key.modifiers = m[17];
	key.vk = m[15];
	if (x.sender->foreground_only && !capture_in_front())
		return;
	hand_key(x.holder, key, m[10] == 4);
}

void input_move(const message_ctx &x)
{
	const uint8_t *m = x.m;
	mouse_event event = {};
	if (be32(m + 10) != 0) {
		event.flags = MOUSE_EVENT_RELATIVE;
		event.x = (int16_t)be16(m + 14);
		event.y = (int16_t)be16(m + 16);
	} else {
		event.x = be16(m + 14);
		event.y = be16(m + 16);
	}
	if (!x.sender->foreground_only) {
		hand_move(event);
		return;
	}
	plat::window_id w = window_for_input();
	if (w)
		hand_move_in_window(event, w);
}

void input_button(const message_ctx &x)
{
	const uint8_t *m = x.m;
	bool press = m[10] == 8;
	uint32_t button = be32(m + 11);
	uint32_t index = button == 2 ? 1 : button == 3 ? 2 : 0;
	const mouse_event relative = {MOUSE_EVENT_RELATIVE, 0, 0};
	bool inject = true;
	if (x.sender->foreground_only && !capture_in_front()) {
		plat::window_id launcher = find_launcher_window();
		if (launcher) {
			window_bring_to_front(launcher);
			hand_move_in_window(relative, launcher);
		} else {
			inject = false;
		}
	}
	if (inject)
		hand_button(x.holder, relative, index, !press);
	if (button == 1 && remote_play)
		hand_ds4_touch(press);
}

void input_wheel(const uint8_t *m)
{
	mouse_event event = {0, (int16_t)be16(m + 14) * 120, (int16_t)be16(m + 16) * 120};
	hand_wheel(event);
}

void input_pad(const message_ctx &x, uint32_t pad)
{
	const uint8_t *m = x.m;
	XINPUT_GAMEPAD state;
	state.wButtons = le16(m + 22);
	state.bLeftTrigger = m[24];
	state.bRightTrigger = m[25];
	state.sThumbLX = (int16_t)le16(m + 26);
	state.sThumbLY = (int16_t)le16(m + 28);
	state.sThumbRX = (int16_t)le16(m + 30);
	state.sThumbRY = (int16_t)le16(m + 32);
	/* The senders of one player drive one pad: each state whole. */
	std::lock_guard<std::mutex> lock(pad_mutex[pad]);
	if (pad == 0 && !x.sender->foreground_only) {
		/* What the profile presses with the mouse is the sender's. */
		inject_holder_scope mine(x.holder);
		hand_mapper(state);
	}
	uint32_t result = hand_pad(main_pad() + pad, state);
	if (pad != 0)
		return;
	if (result != 0) {
		blog(LOG_ERROR, "XOutputSetState fail %d", (int)result);
		if (pad_failures.fetch_add(1) % 10 == 0) {
			blog(LOG_INFO, "XOutput replug");
			std::lock_guard<std::mutex> other(pad_mutex[1]);
			XOutputUnPlug(main_pad());
			XOutputUnPlug(main_pad() + 1);
			XOutputPlugIn(main_pad());
		}
	}
	if (remote_play)
		hand_ds4_state(state);
}

void handle_input(const message_ctx &x)
{
	uint32_t input_type = be32(x.m + 6);
	if (x.n < input_min_length(input_type))
		return;
	uint32_t pad = control_effective_player(x.slot);
	if (pad != 0 && input_type != INPUT_PAD)
		return;
	focus_capture_window(x.sender->foreground_only);
	switch (input_type) {
	case INPUT_KEY:
		input_key(x);
		break;
	case INPUT_MOVE:
		input_move(x);
		break;
	case INPUT_BUTTON:
		input_button(x);
		break;
	case INPUT_WHEEL:
		input_wheel(x.m);
		break;
	case INPUT_PAD:
		input_pad(x, pad);
		break;
	default:
		break;
	}
}

void request_idr(void)
{
	blog(LOG_INFO, "Req IRF");
	obs_output_t *output = rtsp_output_get_current();
	obs_encoder_t *encoder = output ? obs_output_get_video_encoder(output) : nullptr;
	if (!encoder || !(obs_encoder_get_caps(encoder) & OBS_ENCODER_CAP_DYN_BITRATE))
		return;
	blog(LOG_INFO, "Apply IRF");
	obs_data_t *settings = obs_data_create();
	obs_data_set_bool(settings, "force_idr", true);
	settings_push_encoder(encoder, settings);
	obs_data_release(settings);
}

/* The executable name as UTF-8, `drop` code units cut off its end. */
template <class C> void exe_to_utf8(const C *wide, size_t drop, char *out, size_t cap)
{
	size_t len = 0;
	while (wide[len])
		len++;
	len = len > drop ? len - drop : 0;
	size_t o = 0;
	for (size_t i = 0; i < len; i++) {
		uint32_t c = (uint32_t)wide[i];
		if (sizeof(C) == 2 && c >= 0xD800 && c < 0xDC00 && i + 1 < len) {
			c = 0x10000 + ((c - 0xD800) << 10) + ((uint32_t)wide[i + 1] - 0xDC00);
			i++;
		}
		uint8_t buf[4];
		size_t k;
		if (c < 0x80) {
			buf[0] = (uint8_t)c;
			k = 1;
		} else if (c < 0x800) {
			buf[0] = (uint8_t)(0xC0 | (c >> 6));
			buf[1] = (uint8_t)(0x80 | (c & 0x3F));
			k = 2;
		} else if (c < 0x10000) {
			buf[0] = (uint8_t)(0xE0 | (c >> 12));
			buf[1] = (uint8_t)(0x80 | ((c >> 6) & 0x3F));
			buf[2] = (uint8_t)(0x80 | (c & 0x3F));
			k = 3;
		} else {
			buf[0] = (uint8_t)(0xF0 | (c >> 18));
			buf[1] = (uint8_t)(0x80 | ((c >> 12) & 0x3F));
			buf[2] = (uint8_t)(0x80 | ((c >> 6) & 0x3F));
			buf[3] = (uint8_t)(0x80 | (c & 0x3F));
			k = 4;
		}
		if (o + k >= cap)
			break;
		memcpy(out + o, buf, k);
		o += k;
	}
	out[o] = 0;
}

template <class C> bool contains_remote_play(const C *wide)
{
	static const char needle[] = "remoteplay";
	for (size_t i = 0; wide[i]; i++) {
		size_t k = 0;
		for (; needle[k]; k++) {
			uint32_t c = (uint32_t)wide[i + k];
			if (c >= 'A' && c <= 'Z')
				c += 'a' - 'A';
			if (c != (uint8_t)needle[k])
				break;
		}
		if (!needle[k])
			return true;
	}
	return false;
}

void apply_game_profile(void *param, const char *escaped_name, game_info *game)
{
	control_sender *sender = (control_sender *)param;
	if (game->launch_state == 0)
		return;
	size_t len = 0;
	while (game->exe_name[len])
		len++;
	if (len > 4) {
		char name[260 * 4];
		exe_to_utf8(game->exe_name, 4, name, sizeof(name));
		mapper_select_profile(name, escaped_name);
	}
	if (game->on_private_desktop || !is_secure_mode())
		sender->foreground_only = 0;
	if (contains_remote_play(game->exe_name)) {
		remote_play = true;
		ds4_pad_plug();
	} else {
		ds4_pad_unplug();
	}
}

/* A session start lifts the keys its sender holds, wherever it pressed
 * them, and none of another sender's. */
void start_session(control_sender *sender)
{
	held_release(sender, false);
	mapper_select_profile(nullptr, nullptr);
	remote_play = false;
	sender->foreground_only = !sender->member;
	game_list_foreach(apply_game_profile, sender);
}

bool slot_pad_plugged(const control_slot &slot)
{
	std::lock_guard<std::mutex> lock(slot_mutex);
	return slot.pad_plugged != 0;
}

void announce_slots(void)
{
	if (rtsp_client_count_get() < 2)
		return;
	for (control_slot &slot : slots) {
		if (&slot != &slots[0] && !slot_pad_plugged(slot))
			continue;
		uint8_t notice[2] = {0x00, (uint8_t)control_effective_player(&slot)};
		send_to(true, 2, notice, 2, (int32_t)slot.player);
	}
}

void relay(const message_ctx &x)
{
	std::vector<uint8_t> relayed(x.m + 2, x.m + x.n);
	relayed[1] = (uint8_t)x.slot->player;
	send_to(false, 1, relayed.data(), (uint32_t)relayed.size(), (int32_t)x.slot->player);
}

void swap(control_slot *slot)
{
	if (slot->player == 0) {
		bool was = swap_players.load();
		while (!swap_players.compare_exchange_weak(was, !was))
			;
		announce_slots();
		return;
	}
	static const uint8_t ask[2] = {0x00, 0x03};
	send_to(false, 2, ask, 2, (int32_t)slot->player);
}

void on_source_activate(void *, calldata_t *cd)
{
	obs_source_t *source = (obs_source_t *)calldata_ptr(cd, "source");
	if (!source || !(obs_source_get_output_flags(source) & OBS_SOURCE_INTERACTION))
		return;
	{
		std::lock_guard<std::mutex> lock(capture_mutex);
		capture_source = source;
	}
	/* The capture finds its window on the input desktop: raised there,
	 * whatever libobs' thread acted on before. */
	plat::desk_thread_scope scope(plat::desk_input());
	focus_capture_window(false);
}

void on_source_deactivate(void *, calldata_t *cd)
{
	obs_source_t *source = (obs_source_t *)calldata_ptr(cd, "source");
	if (!source || !(obs_source_get_output_flags(source) & OBS_SOURCE_INTERACTION))
		return;
	std::lock_guard<std::mutex> lock(capture_mutex);
	if (capture_source == source)
		capture_source = nullptr;
}

} // namespace

void control_init(void)
{
	{
		std::lock_guard<std::mutex> lock(slot_mutex);
		for (control_slot &slot : slots) {
			control_sender_release(&slot.sender);
			memset(&slot, 0, sizeof(slot));
		}
		slots[1].player = 1;
	}
	pad_failures = 0;
	{
		std::lock_guard<std::mutex> lock(capture_mutex);
		capture_source = nullptr;
	}
	signal_handler_t *sh = obs_initialized() ? obs_get_signal_handler() : nullptr;
	if (!sh)
		return;
	signal_handler_connect(sh, "source_activate", on_source_activate, nullptr);
	signal_handler_connect(sh, "source_deactivate", on_source_deactivate, nullptr);
}

void control_cleanup(void)
{
	signal_handler_t *sh = obs_initialized() ? obs_get_signal_handler() : nullptr;
	if (sh) {
		signal_handler_disconnect(sh, "source_activate", on_source_activate, nullptr);
		signal_handler_disconnect(sh, "source_deactivate", on_source_deactivate, nullptr);
	}
	std::lock_guard<std::mutex> lock(capture_mutex);
	capture_source = nullptr;
}

struct control_slot *control_slot_get(uint32_t player)
{
	if (player >= 2)
		return nullptr;
	control_slot *slot = &slots[player];
	std::lock_guard<std::mutex> lock(slot_mutex);
	if (player == 1 && !slot->pad_plugged) {
		XOutputPlugIn(main_pad() + 1);
		slot->pad_plugged = 1;
	}
	return slot;
}

void control_slot_set_member(struct control_slot *slot, bool member)
{
	slot->sender.member = member;
}

void control_sender_set_session(struct control_sender *sender,
				const struct client_session *session)
{
	sender_use use(sender);
	sender->member = session_is_member(session);
	sender->time_limited = session->time_limited;
}

void control_slot_set_session(struct control_slot *slot, const struct client_session *session)
{
	control_sender_set_session(&slot->sender, session);
}

void control_sender_release(struct control_sender *sender)
{
	if (!sender)
		return;
	sender_use use(sender);
	held_release(sender, true);
	delete sender->held;
	sender->held = nullptr;
}

void control_request_key_frame(void)
{
	request_idr();
}

void control_slot_reset(uint32_t player)
{
	if (player >= 2)
		return;
	const XINPUT_GAMEPAD zero = {};
	XOutputSetState(main_pad() + player, &zero);
	if (player == 0) {
		control_sender_release(&slots[0].sender);
		/* What the mapping profile pressed outside any sender's message. */
		{
			plat::desk_thread_scope nowhere(PLAT_NO_DESKTOP);
			inject_keyboard_release_all();
			inject_mouse_release_buttons();
		}
		swap_players = false;
		return;
	}
	std::lock_guard<std::mutex> lock(slot_mutex);
	if (slots[1].pad_plugged) {
		XOutputUnPlug(main_pad() + 1);
		slots[1].pad_plugged = 0;
	}
}

uint32_t control_effective_player(struct control_slot *slot)
{
	if (rtsp_client_count_get() >= 2 && swap_players)
		return (slot->player + 1) % 2;
	return slot->player;
}

void control_handle_message(struct control_slot *slot, const uint8_t *bytes, int32_t length)
{
	if (slot)
		control_handle_message_from(slot, &slot->sender, bytes, length);
}

void control_handle_message_from(struct control_slot *slot, struct control_sender *sender,
				 const uint8_t *bytes, int32_t length)
{
	if (!slot || !sender || length < 0 || length > CONTROL_MESSAGE_MAX || (length && !bytes))
		return;
	/* A message is read from its own bytes only. */
	uint32_t n = (uint32_t)length;
	sender_use use(sender);
	if (n < 2)
		return;
	uint16_t type = le16(bytes);
	if (n < message_min_length(type)) {
		blog(LOG_DEBUG, "control message 0x%04x of %u bytes is too short, dropped", type, n);
		return;
	}
	/* Where the message acts is decided here, from its sender's session and
	 * for this message only: the owner's input reaches the owner's desktop
	 * after any guest, a guest's its own desktop or nowhere, whatever the
	 * thread handled before. */
	std::string desktop;
	bool placed = session_desktop(sender, slot->player, &desktop);
	bool presses = type == MSG_INPUT || type == MSG_SESSION_START;
	if (presses && !placed) {
		blog(LOG_DEBUG, "control message 0x%04x of a guest without its desktop, dropped",
		     type);
		return;
	}
	plat::desk_thread_scope scope(placed ? desktop : PLAT_NO_DESKTOP);
	message_ctx x = {slot, sender, bytes, n, nullptr};
	if (type == MSG_INPUT)
		x.holder = held_place_for(sender, desktop);
	switch (type) {
	case MSG_INPUT:
		handle_input(x);
		break;
	case MSG_IDR:
		request_idr();
		break;
	case MSG_SESSION_START:
		start_session(sender);
		break;
	case MSG_SLOTS:
		announce_slots();
		break;
	case MSG_RELAY:
		relay(x);
		break;
	case MSG_SWAP:
		swap(slot);
		break;
	default:
		break;
	}
}

bool capture_source_active(void)
{
	return capture_source != nullptr;
}

plat::window_id capture_get_window(bool front)
{
	if (!capture_source)
		return 0;
	calldata_t cd = {};
	if (!proc_handler_call(obs_source_get_proc_handler(capture_source), "get_window", &cd)) {
		calldata_free(&cd);
		return 0;
	}
	plat::window_id w = (plat::window_id)(uintptr_t)calldata_ptr(&cd, "hwnd");
	calldata_free(&cd);
	if (front && w && !window_is_foreground(w))
		return 0;
	return w;
}

void focus_capture_window(bool center)
{
	plat::window_id w;
	{
		std::lock_guard<std::mutex> lock(capture_mutex);
		w = capture_get_window(false);
	}
	if (!w)
		return;
	bool front = window_is_foreground(w);
	window_bring_to_front(w);
	if (!front && center) {
		const mouse_event middle = {0, 32767, 32767};
		hand_move(middle);
	}
}

void window_bring_to_front(plat::window_id window)
{
	bool minimized = plat::win_is_minimized(window);
	if (!minimized && plat::win_foreground() == window)
		return;
	plat::win_set_foreground(window);
	if (minimized)
		plat::win_restore(window);
}

bool window_is_foreground(plat::window_id window)
{
	plat::window_id w = plat::win_foreground();
	for (int depth = 0; w && depth < 64; depth++, w = plat::win_parent(w))
		if (w == window)
			return true;
	return false;
}

void control_set_call_hook(void (*hook)(const struct control_call *call))
{
	call_hook = hook;
}

bool control_swap_get(void)
{
	return swap_players;
}

bool control_remote_play_get(void)
{
	return remote_play;
}
