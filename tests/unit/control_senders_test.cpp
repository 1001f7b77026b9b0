// Two carriers of one player at once, each handing its own sender with its
// messages, driven from threads: each sender's keys and buttons are its own
// (held, released and forgotten per sender), nothing of one message is read
// with another's, and a guest's input never lands on the owner's desktop.
// Built twice: as it is, and with the control path under ThreadSanitizer.
#include "control.h"
#include "control_messages.h"
#include "inject.h"

#include <desk.h>
#include <input.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace control_messages;

struct ControlSenders : ::testing::Test {
	void SetUp() override
	{
		plat::input_use_recorder(true);
		plat::input_recorder_clear();
		plat::input_recorder_fail(0, 0);
		inject_reset_for_test();
		control_init();
	}
	void TearDown() override
	{
		control_slot_reset(0);
		control_slot_reset(1);
		control_cleanup();
		inject_reset_for_test();
		plat::input_use_recorder(false);
	}
	static void send(control_sender *sender, uint32_t player, const std::vector<uint8_t> &m)
	{
		control_handle_message_from(control_slot_get(player), sender, m.data(),
					    (int32_t)m.size());
	}
};

// Per virtual-key code, presses minus releases in the recorder.
std::map<uint16_t, int> key_balance(void)
{
	std::map<uint16_t, int> held;
	for (const plat::input_record &r : plat::input_recorded())
		if (r.type == plat::INPUT_KEYBOARD)
			held[r.vk] += (r.key_flags & plat::INPUT_KEY_UP) ? -1 : 1;
	return held;
}

TEST_F(ControlSenders, FloodsOfTwoSendersStayApart)
{
	// Two owner's carriers (say ENet and TCP on the local network) and a
	// guest's over a call, all player 0; with no private desktop the
	// guest's input goes nowhere at all.
	struct flooder {
		control_sender sender;
		uint8_t vk;
		uint32_t button; // 1 left, 3 right
		int x_from;
	} a = {{}, 0x41, 1, 0}, b = {{}, 0x42, 3, 30000}, guest = {{}, 0x47, 1, 60000};
	a.sender.member = b.sender.member = 1;
	guest.sender.time_limited = 1;
	const int count = 3600; // whole rounds of six
	auto flood = [&](flooder *f) {
		send(&f->sender, 0, message(0x0305));
		for (int i = 0; i < count; i++) {
			switch (i % 6) {
			case 0:
				send(&f->sender, 0, key(3, f->vk, 0));
				break;
			case 1:
				send(&f->sender, 0, button(8, f->button));
				break;
			case 2:
				send(&f->sender, 0, move(false, f->x_from + i % 5000, 7));
				break;
			case 3:
				send(&f->sender, 0, button(9, f->button));
				break;
			case 4:
				send(&f->sender, 0, key(4, f->vk, 0));
				break;
			default:
				send(&f->sender, 0, gamepad({0, 1, 2, 3, 4, 5, 6}));
			}
		}
		// Each ends holding its key and its button.
		send(&f->sender, 0, key(3, f->vk, 0));
		send(&f->sender, 0, button(8, f->button));
	};
	std::thread ta(flood, &a), tb(flood, &b), tg(flood, &guest);
	ta.join();
	tb.join();
	tg.join();

	std::map<uint16_t, int> held = key_balance();
	EXPECT_EQ(held[0x41], 1);
	EXPECT_EQ(held[0x42], 1);
	EXPECT_EQ(held.count(0x47), 0u) << "the guest's key reached the owner's desktop";
	for (auto &[vk, n] : held)
		EXPECT_TRUE(vk == 0x41 || vk == 0x42) << "a key nobody sent: " << vk;
	size_t moves = 0;
	for (const plat::recorded_input &r : plat::input_recorded_where()) {
		EXPECT_EQ(r.desktop, PLAT_DEFAULT_DESKTOP);
		if (r.record.type != plat::INPUT_MOUSE ||
		    !(r.record.mouse_flags & plat::INPUT_MOUSE_ABSOLUTE))
			continue;
		moves++;
		EXPECT_TRUE(r.record.dx < 35000) << "a move nobody on this desktop sent";
		EXPECT_EQ(r.record.dy, 7) << "a move mixing two messages";
	}
	EXPECT_EQ(moves, 2 * (count / 6u));

	// One owner's carrier ends: its key and button go up, the other's stay.
	plat::input_recorder_clear();
	control_sender_release(&a.sender);
	held = key_balance();
	EXPECT_EQ(held[0x41], -1);
	EXPECT_EQ(held.count(0x42), 0u) << "one sender's end released another's key";
	uint32_t ups = 0;
	for (const plat::input_record &r : plat::input_recorded())
		if (r.type == plat::INPUT_MOUSE)
			ups |= r.mouse_flags;
	EXPECT_EQ(ups, (uint32_t)plat::INPUT_MOUSE_LEFT_UP);

	// The other's session start lifts its own key only; its end the rest.
	plat::input_recorder_clear();
	send(&b.sender, 0, message(0x0305));
	EXPECT_EQ(key_balance()[0x42], -1);
	plat::input_recorder_clear();
	control_sender_release(&b.sender);
	ups = 0;
	for (const plat::input_record &r : plat::input_recorded()) {
		EXPECT_EQ(r.type, plat::INPUT_MOUSE) << "a key released twice";
		ups |= r.mouse_flags;
	}
	EXPECT_EQ(ups, (uint32_t)plat::INPUT_MOUSE_RIGHT_UP);
	control_sender_release(&guest.sender);
	EXPECT_EQ(a.sender.held, nullptr);
	EXPECT_EQ(b.sender.held, nullptr);
	EXPECT_EQ(guest.sender.held, nullptr);
}

// Swaps and relays of both players at once, with both pads driven: each
// relay carries its own sender's bytes whole.
TEST_F(ControlSenders, SwapsRelaysAndPadsOfBothPlayers)
{
	static std::mutex relayed_mutex;
	static std::vector<std::vector<uint8_t>> relayed;
	relayed.clear();
	control_set_call_hook([](const control_call *c) {
		if (strcmp(c->what, "to_others") != 0 || c->target != 1)
			return;
		std::lock_guard<std::mutex> lock(relayed_mutex);
		relayed.emplace_back(c->bytes, c->bytes + std::min<uint32_t>(c->length, 16));
	});
	control_sender s0 = {}, s1 = {};
	const int count = 2000;
	auto run = [&](control_sender *s, uint32_t player) {
		for (int i = 0; i < count; i++) {
			if (i % 3 == 0)
				send(s, player, message(0x0401, {0xEE, 0x99, (uint8_t)(player * 0x11),
								 (uint8_t)(player * 0x11)}));
			else if (i % 3 == 1)
				send(s, player, message(0x0402));
			else
				send(s, player, gamepad({(uint16_t)i, 1, 2, 3, 4, 5, 6}));
		}
	};
	std::thread t0(run, &s0, 0u), t1(run, &s1, 1u);
	t0.join();
	t1.join();
	control_set_call_hook(nullptr);
	ASSERT_EQ(relayed.size(), 2 * ((count + 2) / 3u));
	for (const auto &r : relayed) {
		ASSERT_EQ(r.size(), 4u);
		EXPECT_EQ(r[0], 0xEE);
		EXPECT_TRUE(r[1] <= 1) << "the sender's player";
		EXPECT_EQ(r[2], r[1] * 0x11) << "bytes of another relay";
		EXPECT_EQ(r[3], r[1] * 0x11) << "bytes of another relay";
	}
	control_sender_release(&s0);
	control_sender_release(&s1);
}

} // namespace
