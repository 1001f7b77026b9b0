// Control messages decoded into the calls handed to the input devices and
// the clients, seen through the dispatcher's call hook.
#include "control.h"
#include "control_messages.h"
#include "framed_test_util.h"
#include "pad_front.h"
#include "vigem_client.h"

#include <dev.h>
#include <dev_sim.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace control_messages;

// Every call the dispatcher hands to the hook, in order of dispatch; tests read `what`, `target`
// and the decoded fields from it, so it is cleared before each case.
std::vector<control_call> calls;

// Installed as the call hook in SetUp; it appends without a lock, so the test that calls from
// another thread swaps in its own hook and restores this one only after joining.
void record(const control_call *c)
{
	calls.push_back(*c);
}

// The gamepad message of the tables.
std::vector<uint8_t> gamepad()
{
	// Field edges on purpose: both thumb extremes (-32768, 32767) and a high trigger, in
	// XINPUT_GAMEPAD order, so a wrong byte order or sign shows up in
	// GamepadOfEachPlayerDrivesItsPad.
	return control_messages::gamepad({0x1234, 10, 200, -32768, 32767, 5, -5});
}

class Control : public ::testing::Test {
protected:
	void SetUp() override
	{
		control_init();
		control_set_call_hook(record);
		// The vector is global, so the previous test's calls would still be in it.
		calls.clear();
	}
	void TearDown() override
	{
		// The hook goes first, so the resets and cleanup below add nothing to `calls`.
		control_set_call_hook(nullptr);
		control_slot_reset(0);
		control_slot_reset(1);
		control_cleanup();
	}
	// A `length` of -1 passes the whole message; a smaller one passes only a prefix of the same
	// bytes. The ASSERT ends only this helper, not the test.
	void handle(uint32_t player, const std::vector<uint8_t> &m, int32_t length = -1)
	{
		control_slot *slot = control_slot_get(player);
		ASSERT_NE(slot, nullptr);
		control_handle_message(slot, m.data(), length < 0 ? (int32_t)m.size() : length);
	}
};

TEST_F(Control, InputDecodedIntoRecords)
{
	// `target` is the button index: button 1 gives 0, 2 gives 1, 3 gives 2, and an unknown 4 falls
	// back to 0. A wheel step of 1 becomes 120, so (-1, 1) comes out as (-120, 120).
	struct expect {
		const char *name;
		std::vector<uint8_t> msg;
		const char *what;
		uint32_t target;
		bool release;
		uint32_t flags;
		int32_t x, y;
	} cases[] = {
		{"key press", key(3, 0x41, 2), "key", 0, false, 0, 0, 0},
		{"key release", key(4, 0x41, 2), "key", 0, true, 0, 0, 0},
		{"relative move", move(true, -5, 7), "move", 0, false, 0x1000, -5, 7},
		{"absolute move", move(false, 40000, 65535), "move", 0, false, 0, 40000, 65535},
		{"left press", button(8, 1), "button", 0, false, 0x1000, 0, 0},
		{"middle release", button(9, 2), "button", 1, true, 0x1000, 0, 0},
		{"right press", button(8, 3), "button", 2, false, 0x1000, 0, 0},
		{"unknown button is left", button(8, 4), "button", 0, false, 0x1000, 0, 0},
		{"wheel", wheel(-1, 1), "wheel", 0, false, 0, -120, 120},
	};
	for (auto &c : cases) {
		calls.clear();
		handle(0, c.msg);
		ASSERT_EQ(calls.size(), 1u) << c.name;
		const control_call &k = calls[0];
		EXPECT_STREQ(k.what, c.what) << c.name;
		EXPECT_EQ(k.target, c.target) << c.name;
		EXPECT_EQ(k.release, c.release) << c.name;
		if (std::string(c.what) == "key") {
			EXPECT_EQ(k.key.vk, 0x41u);
			EXPECT_EQ(k.key.modifiers, 2u);
		} else {
			EXPECT_EQ(k.mouse.flags, c.flags) << c.name;
			EXPECT_EQ(k.mouse.x, c.x) << c.name;
			EXPECT_EQ(k.mouse.y, c.y) << c.name;
		}
	}
}

TEST_F(Control, GamepadOfEachPlayerDrivesItsPad)
{
	handle(0, gamepad());
	// Player 0 gets a "mapper" call before its "pad" call; player 1 below gets only "pad".
	ASSERT_EQ(calls.size(), 2u);
	EXPECT_STREQ(calls[0].what, "mapper");
	EXPECT_STREQ(calls[1].what, "pad");
	EXPECT_EQ(calls[1].target, 0u); // main_controller_id 0
	const XINPUT_GAMEPAD &s = calls[1].pad;
	EXPECT_EQ(s.wButtons, 0x1234);
	EXPECT_EQ(s.bLeftTrigger, 10);
	EXPECT_EQ(s.bRightTrigger, 200);
	EXPECT_EQ(s.sThumbLX, -32768);
	EXPECT_EQ(s.sThumbLY, 32767);
	EXPECT_EQ(s.sThumbRX, 5);
	EXPECT_EQ(s.sThumbRY, -5);

	calls.clear();
	handle(1, gamepad());
	ASSERT_EQ(calls.size(), 1u) << "no mapping profile for the second player";
	EXPECT_STREQ(calls[0].what, "pad");
	EXPECT_EQ(calls[0].target, 1u);
	EXPECT_EQ(control_slot_get(1)->pad_plugged, 1);
}

// A pad report the bus fails, whatever its error, re-plugs player 0's pad:
// the dispatch unplugs both pads and plugs the first one again.
TEST_F(Control, FailedPadReportReplugs)
{
	struct {
		plat::dev_sim_kind bus;
		uint32_t report;
		uint32_t error;
	} cases[] = {
		{plat::DEV_SIM_VIGEMBUS, IOCTL_XUSB_SUBMIT_REPORT, plat::DEV_ERROR_GEN_FAILURE},
		{plat::DEV_SIM_VIGEMBUS, IOCTL_XUSB_SUBMIT_REPORT, plat::DEV_ERROR_ACCESS_DENIED},
		{plat::DEV_SIM_SCPVBUS, IOCTL_BUSENUM_REPORT_HARDWARE, plat::DEV_ERROR_GEN_FAILURE},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.error);
		// Each case starts from a fresh dispatcher, pad front and simulated bus, so a pad plugged
		// in one case cannot satisfy the next.
		control_cleanup();
		control_init();
		pad_front_reset_for_test();
		plat::dev_sim_reset();
		int bus = plat::dev_sim_add(c.bus);
		ASSERT_EQ(XOutputPlugIn(0), 0u);
		ASSERT_EQ(plat::dev_sim_pads(bus).size(), 1u);
		// Only the requests made while handling the failed report are scanned below.
		plat::dev_sim_clear_requests(bus);
		plat::dev_sim_fail(bus, c.report, c.error, 1);
		// The dispatcher's output is caught and thrown away, keeping it out of the test log.
		testing::internal::CaptureStdout();
		handle(0, gamepad());
		testing::internal::GetCapturedStdout();
		bool unplugged = false, plugged_again = false;
		for (auto &r : plat::dev_sim_requests(bus)) {
			unplugged |= r.code == (uint32_t)(c.bus == plat::DEV_SIM_VIGEMBUS
								  ? IOCTL_VIGEM_UNPLUG_TARGET
								  : IOCTL_BUSENUM_UNPLUG_HARDWARE);
			// A plug counts only once an unplug has been seen, so the order unplug-then-plug is
			// what passes.
			plugged_again |= unplugged && r.code == (uint32_t)(c.bus == plat::DEV_SIM_VIGEMBUS
									   ? IOCTL_VIGEM_PLUGIN_TARGET
									   : IOCTL_BUSENUM_PLUGIN_HARDWARE);
		}
		EXPECT_TRUE(unplugged && plugged_again) << "the pad was not re-plugged";
		// Exactly one pad is left on the bus after the re-plug.
		ASSERT_EQ(plat::dev_sim_pads(bus).size(), 1u);
	}
	// The simulated bus is cleared, so later tests do not see it.
	pad_front_reset_for_test();
	plat::dev_sim_reset();
}

TEST_F(Control, KeyboardAndMouseOfPlayerOneIgnored)
{
	for (auto &m : {key(3, 0x41, 0), move(true, 1, 1), button(8, 1), wheel(0, 1)})
		handle(1, m);
	EXPECT_TRUE(calls.empty());
}

TEST_F(Control, ShortMessagesDropped)
{
	// A full message first, so its bytes sit in the slot's buffer.
	handle(0, gamepad());
	// Both messages put full bytes in the slot's buffer, so a decoder that read past a short
	// message's length would find them and dispatch. Each length below is one short of its message
	// (key 18 to 17, button 15 to 14, gamepad 34 to 33). The 9-byte case stops before the input
	// type ends at byte 9.
	handle(0, key(3, 0x41, 0));
	calls.clear();
	struct {
		const char *name;
		std::vector<uint8_t> msg;
		size_t length;
	} cases[] = {
		{"key", key(3, 0x41, 0), 17},   {"move", move(true, 1, 1), 17},
		{"button", button(8, 1), 14},   {"wheel", wheel(0, 1), 17},
		{"gamepad", gamepad(), 33},     {"input header", gamepad(), 9},
		{"one byte", gamepad(), 1},     {"relay", message(0x0401, {0xAA}), 3},
	};
	for (auto &c : cases) {
		handle(0, c.msg, (int32_t)c.length);
		EXPECT_TRUE(calls.empty()) << c.name;
		calls.clear();
	}
}

TEST_F(Control, OversizedAndUnknownMessagesIgnored)
{
	std::vector<uint8_t> big = key(3, 0x41, 0);
	// Still a valid key in its first 18 bytes; only the size of 8193 drops it.
	big.resize(8193);
	handle(0, big);
	// Input types with no decoder, then an unknown message type.
	handle(0, input(0x18, 40));
	handle(0, input(0x77, 40));
	handle(0, message(0x0999, {1, 2, 3}));
	EXPECT_TRUE(calls.empty());
}

// A sender belongs to its carrier's thread: a use while another thread's is
// under way (held here inside a key's hand-off) is logged, once; a thread
// that takes a sender over after the other was joined is no fault.
TEST_F(Control, ASenderUsedBesideItsThreadIsLogged)
{
	const char *const strayed = "is used off its carrier's thread";
	log_capture log;
	control_slot *slot = control_slot_get(0);
	control_sender sender = {};
	sender.member = 1;
	std::vector<uint8_t> other = message(0x0999, {1, 2, 3});
	auto use = [&](const std::vector<uint8_t> &m) {
		control_handle_message_from(slot, &sender, m.data(), (int32_t)m.size());
	};
	// The first use is on a thread joined before the second use here, which is a handover and must
	// not be logged.
	std::thread([&] { use(other); }).join();
	use(other);
	EXPECT_EQ(log.count(strayed), 0u) << "taken over after a join";

	// The hook lambda captures nothing, so its gate lives in statics.
	static std::mutex gate_mutex;
	static std::condition_variable gate;
	static bool in_key, let_go;
	in_key = let_go = false;
	control_set_call_hook([](const control_call *c) {
		if (strcmp(c->what, "key") != 0)
			return;
		std::unique_lock<std::mutex> lock(gate_mutex);
		in_key = true;
		gate.notify_all();
		// The carrier thread stays inside the key's hand-off until the test sets `let_go`.
		gate.wait(lock, [] { return let_go; });
	});
	std::thread carrier([&] { use(key(3, 0x41, 0)); });
	{
		std::unique_lock<std::mutex> lock(gate_mutex);
		// The carrier must be inside the hand-off before the stray uses below.
		gate.wait(lock, [] { return in_key; });
	}
	use(other);
	// Two stray uses while the carrier is busy; the expected count of 1 shows the log fires once,
	// not per use.
	use(other);
	{
		std::lock_guard<std::mutex> lock(gate_mutex);
		let_go = true;
	}
	gate.notify_all();
	carrier.join();
	// `record` comes back only after the join, so no other thread reaches it.
	control_set_call_hook(record);
	EXPECT_EQ(log.count(strayed), 1u);
	control_sender_release(&sender);
}

TEST_F(Control, RelayCarriesTheSendersSlot)
{
	// Byte 3 ('h') is overwritten with the sender's player (1); the other bytes pass unchanged.
	handle(1, message(0x0401, {0xEE, 'h', 'i'}));
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_STREQ(calls[0].what, "to_others");
	EXPECT_EQ(calls[0].target, 1u);
	EXPECT_EQ(calls[0].player, 1);
	ASSERT_EQ(calls[0].length, 3u);
	EXPECT_EQ(calls[0].bytes[0], 0xEE);
	EXPECT_EQ(calls[0].bytes[1], 1) << "byte 3 becomes the sender's player";
	EXPECT_EQ(calls[0].bytes[2], 'i');
}

TEST_F(Control, SwapFromEachPlayer)
{
	// A swap from player 1 is only announced: target 2, bytes 00 03, and the swap flag is not
	// checked.
	handle(1, message(0x0402));
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_STREQ(calls[0].what, "to_others");
	EXPECT_EQ(calls[0].target, 2u);
	EXPECT_EQ(calls[0].bytes[0], 0x00);
	EXPECT_EQ(calls[0].bytes[1], 0x03);

	calls.clear();
	EXPECT_FALSE(control_swap_get());
	handle(0, message(0x0402));
	EXPECT_TRUE(control_swap_get());
	EXPECT_TRUE(calls.empty()) << "slots are announced only to two registered clients";
	// With fewer than two registered clients the swap changes nobody's pad.
	EXPECT_EQ(control_effective_player(control_slot_get(0)), 0u);
	// Resetting player 0's slot also clears the swap.
	control_slot_reset(0);
	EXPECT_FALSE(control_swap_get()) << "player 0's end clears the swap";
}

TEST_F(Control, SessionStartSetsTheForegroundRule)
{
	control_slot *slot = control_slot_get(0);
	// Not a member: the session start (0x0305) turns on `foreground_only`; a member below turns it
	// off again.
	control_slot_set_member(slot, false);
	handle(0, message(0x0305));
	EXPECT_EQ(slot->sender.foreground_only, 1);
	EXPECT_FALSE(control_remote_play_get());

	// Without a capture window in front and without the launcher's window,
	// keys, moves and buttons are dropped; the wheel is not checked.
	for (auto &m : {key(3, 0x41, 0), move(true, 1, 1), button(8, 1)})
		handle(0, m);
	EXPECT_TRUE(calls.empty());
	handle(0, wheel(0, 1));
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_STREQ(calls[0].what, "wheel");

	control_slot_set_member(slot, true);
	handle(0, message(0x0305));
	EXPECT_EQ(slot->sender.foreground_only, 0);
}

TEST_F(Control, IdrWithoutOutputOnlyLogs)
{
	log_capture log;
	// An IDR request (0x0301) with no video output logs the request but applies nothing.
	handle(0, message(0x0301));
	EXPECT_TRUE(log.contains("Req IRF"));
	EXPECT_FALSE(log.contains("Apply IRF"));
}

TEST_F(Control, SlotsExistForTwoPlayers)
{
	// Only players 0 and 1 have slots.
	EXPECT_EQ(control_slot_get(2), nullptr);
	EXPECT_EQ(control_slot_get(0)->player, 0u);
	EXPECT_EQ(control_slot_get(1)->player, 1u);
	control_slot_reset(1);
	// After a reset the slot still marks its pad as plugged.
	EXPECT_EQ(control_slot_get(1)->pad_plugged, 1) << "plugged again on the next message";
}

} // namespace
