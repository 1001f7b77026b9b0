/* Control messages and input dispatch; one control slot per player. */
#pragma once

#include "inject.h"
#include "pad_front.h"
#include "win.h"

struct client_session;

#include <stdbool.h>
#include <stdint.h>

#define CONTROL_MESSAGE_MAX 8192

struct control_held;

/* Who sends a carrier's control messages, and what that sender holds: each
 * carrier (an ENet session, a framed connection) keeps its own and hands
 * it with every message, so that two carriers of one player (the owner on
 * the local network, a guest over a call) never read each other's session
 * or release each other's keys. All zero is a sender of player 0 that is
 * no member and holds nothing.
 *
 * A sender belongs to its carrier's thread: only that thread sets its
 * session, hands its messages and releases it, so nothing of a sender is
 * locked. Another thread takes it over only once that thread is done with
 * it (the carrier ended, its thread was joined). A use while another is
 * under way breaks this rule: it is logged as an error, once. (A slot's own
 * sender is the caller's of control_handle_message; control_slot_reset
 * releases it on the resetting thread.) */
struct control_sender {
	uint8_t member;          /* its session is a member */
	uint8_t time_limited;    /* its session is time-limited: a guest's
				    input reaches the private desktop only,
				    and is dropped while that desktop is not
				    the input desktop */
	uint8_t foreground_only; /* keyboard and mouse only while the capture
				    window is in front; set at its session
				    start */
	uint8_t in_use;          /* a call on it is under way */
	uint8_t strayed;         /* a use beside another was logged */
	struct control_held *held; /* its keys and buttons, by desktop */
};

struct control_slot {
	uint32_t player;         /* 0 or 1 */
	uint8_t pad_plugged;     /* player 1's pad was plugged by control_slot_get */
	/* The sender of control_handle_message: a carrier that hands no
	 * sender of its own (tests). */
	struct control_sender sender;
};

void control_init(void);
void control_cleanup(void);
/* NULL for player 2 or more. */
struct control_slot *control_slot_get(uint32_t player);
void control_slot_set_member(struct control_slot *slot, bool member);
/* The carrier's session: whether it is a member, and whether it is
 * time-limited. Set on the carrier's own sender before each message. */
void control_sender_set_session(struct control_sender *sender,
				const struct client_session *session);
void control_slot_set_session(struct control_slot *slot, const struct client_session *session);
/* Asks the host's video encoder for a key frame. */
void control_request_key_frame(void);
/* A player's control connection ended: its pad is zeroed; player 0's keys
 * and buttons of the slot's own sender are released and the swap cleared;
 * player 1's pad is unplugged. */
void control_slot_reset(uint32_t player);
/* A carrier's sender is done (its connection or session ended): what it
 * holds is released where it pressed it, and nowhere once that desktop is
 * gone; nothing of another sender's is touched. */
void control_sender_release(struct control_sender *sender);
/* One message of the slot's player from `sender`: where it acts and what it
 * holds follow the sender only; the bytes are read from `bytes` alone. */
void control_handle_message_from(struct control_slot *slot, struct control_sender *sender,
				 const uint8_t *bytes, int32_t length);
/* The same from the slot's own sender. */
void control_handle_message(struct control_slot *slot, const uint8_t *bytes, int32_t length);
uint32_t control_effective_player(struct control_slot *slot);

/* The game capture window: these take or expect the capture mutex as noted. */
bool capture_source_active(void);                /* capture mutex held */
plat::window_id capture_get_window(bool front);     /* capture mutex held */
void focus_capture_window(bool center);
void window_bring_to_front(plat::window_id window);
bool window_is_foreground(plat::window_id window);

/* What the dispatcher hands on, for tests: every call into the input
 * devices, the mapping profiles and the clients' server messages is shown
 * to the hook (when set) before it is made. */
struct control_call {
	const char *what; /* "key", "move", "move_in_window", "button", "wheel",
			     "pad", "ds4_state", "ds4_touch", "mapper",
			     "to_player", "to_others" */
	uint32_t target;  /* pad slot, button index, channel or window */
	bool release;     /* key and button: release; ds4_touch: not pressed */
	struct key_event key;
	struct mouse_event mouse;
	XINPUT_GAMEPAD pad;
	int32_t player;   /* server messages */
	uint8_t bytes[16];
	uint32_t length;
};
void control_set_call_hook(void (*hook)(const struct control_call *call));
/* The process-wide flags, for tests. */
bool control_swap_get(void);
bool control_remote_play_get(void);
