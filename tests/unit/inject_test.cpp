// Keyboard and mouse injection: through the simulated vmulti device and,
// without it, through the input layer's recorder.
#include "inject.h"

#include "log_capture.h"

#include <hid_sim.h>
#include <input.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using keys = std::vector<uint8_t>;

// Only the fourth field of key_event, the virtual key, is set; the other fields stay zero.
void key(uint32_t vk, bool release = false)
{
	key_event e = {0, 0, 0, vk};
	inject_key(&e, release);
}

// TEST_F calls SetUp and TearDown once per test. Table tests that need a fresh device for every
// case call them again themselves.
struct Inject : ::testing::Test {
	int dev = -1;
	void SetUp() override
	{
		plat::hid_sim_reset();
		// Input-stream events go to the recorder, and no recorder failure is armed: a code and
		// count of zero.
		plat::input_use_recorder(true);
		plat::input_recorder_clear();
		plat::input_recorder_fail(0, 0);
		inject_reset_for_test();
	}
	void TearDown() override
	{
		inject_reset_for_test();
		plat::hid_sim_reset();
	}
	// Adds a simulated vmulti device. Connecting must send exactly one keyboard report, id 0x07,
	// that releases every key. The reports are then cleared so each test sees only its own.
	void connect()
	{
		dev = plat::hid_sim_add_vmulti(0x001F, 0xBA1C);
		ASSERT_TRUE(inject_keyboard_connect(0));
		auto r = plat::hid_sim_reports(dev);
		ASSERT_EQ(r.size(), 1u) << "the connect releases every key";
		EXPECT_EQ(r[0].id, 0x07);
		plat::hid_sim_clear_reports(dev);
	}
	std::vector<plat::hid_sim_report> reports() { return plat::hid_sim_reports(dev); }
};

// A keyboard report always carries six usage slots, with unused slots zero.
keys keys_of(const plat::hid_sim_report &r)
{
	return keys(r.keys, r.keys + 6);
}

// A case expecting no reports means the keys were held back: Delete and an unmapped Tab send
// nothing. In "Alt+F4" only Alt's report appears, and the F4 press and release add none.
TEST_F(Inject, VmultiKeyboardEdgeCases)
{
	struct step {
		uint32_t vk;
		bool release;
	};
	struct expected {
		uint8_t modifiers;
		keys usages;
	};
	struct {
		const char *what;
		std::vector<step> steps;
		std::vector<expected> reports;
	} cases[] = {
		{"Ctrl+Alt+numpad decimal", {{0x11}, {0x12}, {0x6E}}, {{0x01, {}}, {0x05, {}}}},
		{"Ctrl+Alt+Delete", {{0xA3}, {0xA5}, {0x2E}}, {{0x10, {}}, {0x50, {}}}},
		{"Alt+F4", {{0xA4}, {0x73}, {0x73, true}}, {{0x04, {}}}},
		{"F4 alone", {{0x73}}, {{0, {0x3D}}}},
		{"Delete never", {{0x2E}, {0x23}}, {}},
		{"unmapped Tab", {{0x09}}, {}},
		{"Shift twice, unheld modifier released",
		 {{0x10}, {0xA0}, {0xA1, true}, {0x10, true}},
		 {{0x02, {}}, {0x00, {}}}},
		{"release of a held key", {{0x41}, {0x42}, {0x41, true}},
		 {{0, {0x04}}, {0, {0x05, 0x04}}, {0, {0x05}}}},
		{"digits, numpad, OEM",
		 {{0x30}, {0x31}, {0x60}, {0x69}, {0xDE}, {0x70}},
		 {{0, {0x27}},
		  {0, {0x1E, 0x27}},
		  {0, {0x62, 0x1E, 0x27}},
		  {0, {0x61, 0x62, 0x1E, 0x27}},
		  {0, {0x34, 0x61, 0x62, 0x1E, 0x27}},
		  {0, {0x3A, 0x34, 0x61, 0x62, 0x1E, 0x27}}}},
	};
	// Each case starts from a freshly reset device and injector so held keys do not leak between
	// cases.
	for (auto &c : cases) {
		SetUp();
		connect();
		for (auto &s : c.steps)
			key(s.vk, s.release);
		auto got = reports();
		ASSERT_EQ(got.size(), c.reports.size()) << c.what;
		for (size_t i = 0; i < got.size(); i++) {
			keys want = c.reports[i].usages;
			// Padding the expected usages to six zeros matches the fixed six-slot report.
			want.resize(6, 0);
			EXPECT_EQ(got[i].modifiers, c.reports[i].modifiers) << c.what << " " << i;
			EXPECT_EQ(keys_of(got[i]), want) << c.what << " " << i;
		}
		TearDown();
	}
}

// Seven keys are pressed but a report has six slots. Usages are listed newest first, so A's 0x04
// drops out and 0x0A to 0x05 remain.
TEST_F(Inject, RolloverKeepsTheNewestSix)
{
	connect();
	for (uint32_t vk = 0x41; vk <= 0x47; vk++) // A to G
		key(vk);
	EXPECT_EQ(keys_of(reports().back()), keys({0x0A, 0x09, 0x08, 0x07, 0x06, 0x05}));
	plat::hid_sim_clear_reports(dev);
	// Releasing A, which is no longer in the report, sends two reports: A pressed back at the
	// front, which pushes out 0x05, then A released. 0x05 does not return.
	key(0x41, true); // A fell out: a tap of it
	auto got = reports();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(keys_of(got[0]), keys({0x04, 0x0A, 0x09, 0x08, 0x07, 0x06}));
	EXPECT_EQ(keys_of(got[1]), keys({0x0A, 0x09, 0x08, 0x07, 0x06, 0x00}));
}

// Relative moves (id 0x04) stay within ±127: 300, 256 and 255 all give 127, and 3 gives 1.
// Absolute moves (id 0x03) map 65535 to 32767 and clamp −5 to 0 and 70000 to 32767. The wheel
// takes the third field: 240 gives 2, −240 gives −2, and 20000 is held to 127.
TEST_F(Inject, VmultiMouseScaling)
{
	connect();
	struct {
		const char *what;
		void (*act)();
		uint8_t id;
		int32_t x, y, wheel;
	} cases[] = {
		{"relative 300,-300", [] { mouse_event e{0x1000, 300, -300}; inject_mouse_move(&e); },
		 0x04, 127, -127, 0},
		{"relative 255,255", [] { mouse_event e{0x1000, 255, 255}; inject_mouse_move(&e); },
		 0x04, 127, 127, 0},
		{"relative 3,-3", [] { mouse_event e{0x1000, 3, -3}; inject_mouse_move(&e); }, 0x04,
		 1, -1, 0},
		{"relative 256,-256", [] { mouse_event e{0x1000, 256, -256}; inject_mouse_move(&e); },
		 0x04, 127, -127, 0},
		{"absolute max", [] { mouse_event e{0, 65535, 65535}; inject_mouse_move(&e); }, 0x03,
		 32767, 32767, 0},
		{"absolute out of range", [] { mouse_event e{0, -5, 70000}; inject_mouse_move(&e); },
		 0x03, 0, 32767, 0},
		{"wheel 240", [] { mouse_event e{0, 0, 240}; inject_mouse_wheel(&e); }, 0x04, 0, 0,
		 2},
		{"wheel 20000", [] { mouse_event e{0, 0, 20000}; inject_mouse_wheel(&e); }, 0x04, 0,
		 0, 127},
		{"wheel -240", [] { mouse_event e{0, 120, -240}; inject_mouse_wheel(&e); }, 0x04, 0,
		 0, -2},
	};
	for (auto &c : cases) {
		plat::hid_sim_clear_reports(dev);
		c.act();
		auto got = reports();
		ASSERT_EQ(got.size(), 1u) << c.what;
		EXPECT_EQ(got[0].id, c.id) << c.what;
		EXPECT_EQ(got[0].x, c.x) << c.what;
		EXPECT_EQ(got[0].y, c.y) << c.what;
		EXPECT_EQ(got[0].wheel, c.wheel) << c.what;
	}
	plat::hid_sim_clear_reports(dev);
	// Only the second field is set, so this is a horizontal wheel. vmulti sends nothing for it,
	// while the input stream does pass it on.
	mouse_event horizontal{0, 120, 0};
	inject_mouse_wheel(&horizontal);
	EXPECT_TRUE(reports().empty()) << "the horizontal wheel is dropped";
}

TEST_F(Inject, VmultiButtons)
{
	connect();
	mouse_event e{0x1000, 0, 0};
	inject_mouse_button(&e, INJECT_BUTTON_LEFT, false);
	inject_mouse_button(&e, INJECT_BUTTON_RIGHT, false);
	inject_mouse_button(&e, INJECT_BUTTON_LEFT, true);
	inject_mouse_button(&e, INJECT_BUTTON_MIDDLE, false);
	mouse_event move{0x1000, 10, 0};
	inject_mouse_move(&move);
	std::vector<uint8_t> buttons;
	for (auto &r : reports())
		buttons.push_back(r.buttons);
	// Going by these bits, left is 0x01, right 0x02 and middle 0x04. The later move carries the
	// held buttons 0x06 in its own report.
	EXPECT_EQ(buttons, std::vector<uint8_t>({0x01, 0x03, 0x02, 0x06, 0x06}));

	// A refused report leaves the held buttons as they were.
	plat::hid_sim_fail(dev, plat::HID_SIM_WRITE, 31, 1);
	// This right-button release is refused, so right and middle stay held. The first
	// release_buttons call sends one all-up report; the second finds nothing held and sends
	// nothing.
	inject_mouse_button(&e, INJECT_BUTTON_RIGHT, true);
	plat::hid_sim_clear_reports(dev);
	inject_mouse_release_buttons();
	inject_mouse_release_buttons();
	auto got = reports();
	ASSERT_EQ(got.size(), 1u) << "nothing held after the first release";
	EXPECT_EQ(got[0].id, 0x04);
	EXPECT_EQ(got[0].buttons, 0);

	// A holder's end whose report is refused: its button goes up with the
	// next report the device takes, a move's or a wheel's.
	for (bool wheel : {false, true}) {
		// A zero-initialised holder holds nothing.
		inject_holder h = {};
		inject_mouse_button_held(&h, &e, INJECT_BUTTON_LEFT, false);
		plat::hid_sim_fail(dev, plat::HID_SIM_WRITE, 31, 1);
		// The holder's end is refused, but the holder is still emptied. The left button stays down
		// on the device until the next report, which then carries buttons 0.
		inject_release_held(&h, true);
		plat::hid_sim_clear_reports(dev);
		mouse_event step{0, 0, 120};
		if (wheel)
			inject_mouse_wheel(&step);
		else
			inject_mouse_move(&move);
		got = reports();
		ASSERT_EQ(got.size(), 1u) << wheel;
		EXPECT_EQ(got[0].buttons, 0) << wheel;
	}
}

// Two holders (two senders) on the one vmulti device: a key, modifier or
// button is down while either holds it, and goes up only with its last
// holder's release; a release of what a holder does not hold, all of one
// holder's releases at once, or a holder forgotten with its desktop, lift
// nothing the other holds.
TEST_F(Inject, VmultiKeepsDownWhatAnyHolderHolds)
{
	enum act { KEY, BUTTON, RELEASE_ALL_OF, FORGET };
	struct step {
		int holder; // 0 or 1
		act what;
		uint32_t code; // virtual key or button index
		bool release;
		// The device afterwards, from its last keyboard and mouse reports.
		uint8_t modifiers;
		keys usages;
		uint8_t buttons;
	};
	const step steps[] = {
		{0, KEY, 0x41, false, 0, {0x04}, 0},          // A by 0
		{1, KEY, 0x41, false, 0, {0x04}, 0},          // A by 1 as well
		{0, KEY, 0x41, true, 0, {0x04}, 0},           // 0 lets go: 1 holds it
		{0, KEY, 0x41, true, 0, {0x04}, 0},           // 0 again: not its own
		{1, KEY, 0x41, true, 0, {}, 0},               // its last holder
		{0, KEY, 0x10, false, 0x02, {}, 0},           // Shift by 0
		{1, KEY, 0xA0, false, 0x02, {}, 0},           // left Shift by 1
		{1, KEY, 0x10, true, 0x02, {}, 0},            // 1 lets go: 0 holds it
		{0, KEY, 0x10, true, 0x00, {}, 0},
		{0, BUTTON, INJECT_BUTTON_LEFT, false, 0, {}, 0x01},
		{1, BUTTON, INJECT_BUTTON_LEFT, false, 0, {}, 0x01},
		{1, BUTTON, INJECT_BUTTON_RIGHT, false, 0, {}, 0x03},
		{0, BUTTON, INJECT_BUTTON_LEFT, true, 0, {}, 0x03},  // 1 holds left
		{0, BUTTON, INJECT_BUTTON_RIGHT, true, 0, {}, 0x03}, // not 0's
		{1, BUTTON, INJECT_BUTTON_LEFT, true, 0, {}, 0x02},
		{0, KEY, 0x42, false, 0, {0x05}, 0x02},       // B by 0
		{1, KEY, 0x42, false, 0, {0x05}, 0x02},       // B by 1
		{0, KEY, 0x11, false, 0x01, {0x05}, 0x02},    // Ctrl by 0
		{0, BUTTON, INJECT_BUTTON_RIGHT, false, 0x01, {0x05}, 0x02},
		{0, RELEASE_ALL_OF, 0, true, 0x00, {0x05}, 0x02}, // 0 leaves: 1's stay
		{1, KEY, 0x43, false, 0x00, {0x06, 0x05}, 0x02},  // C by 1
		{0, KEY, 0x43, false, 0x00, {0x06, 0x05}, 0x02},  // C by 0 as well
		{1, FORGET, 0, true, 0x00, {0x06}, 0x00},         // 1's desktop gone
		{1, RELEASE_ALL_OF, 0, true, 0x00, {0x06}, 0x00}, // nothing left of 1
		{0, RELEASE_ALL_OF, 0, true, 0x00, {}, 0x00},     // 0 leaves: all up
	};
	connect();
	inject_holder holders[2] = {};
	// A step may send no report or several. These keep the device state from the last reports,
	// carried over from earlier steps.
	uint8_t modifiers = 0, buttons = 0;
	keys usages(6, 0);
	for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
		const step &s = steps[i];
		SCOPED_TRACE(testing::Message() << "step " << i);
		inject_holder *h = &holders[s.holder];
		if (s.what == KEY) {
			key_event e = {0, 0, 0, s.code};
			inject_key_held(h, &e, s.release);
		} else if (s.what == BUTTON) {
			mouse_event e = {0x1000, 0, 0};
			inject_mouse_button_held(h, &e, s.code, s.release);
		} else if (s.what == FORGET) {
			inject_holder_forget(h);
			EXPECT_FALSE(inject_holder_holds(h));
		} else {
			inject_release_held(h, true);
			EXPECT_FALSE(inject_holder_holds(h));
		}
		// Report 0x07 is the keyboard, and 0x04 and 0x03 are the relative and absolute mouse
		// reports, both of which carry the button bits.
		for (const plat::hid_sim_report &r : reports()) {
			if (r.id == 0x07) {
				modifiers = r.modifiers;
				usages = keys_of(r);
			} else if (r.id == 0x04 || r.id == 0x03) {
				buttons = r.buttons;
			}
		}
		plat::hid_sim_clear_reports(dev);
		keys want = s.usages;
		want.resize(6, 0);
		EXPECT_EQ(modifiers, s.modifiers);
		EXPECT_EQ(usages, want);
		EXPECT_EQ(buttons, s.buttons);
	}
}

// On vmulti too a holder holds what the device took: a report the device
// refused leaves the holder, and the chords, as they were; a holder's end
// lifts what a refused release left down, and what the device refused at
// an end goes up with the next report it takes.
TEST_F(Inject, AVmultiHolderFollowsWhatTheDeviceTook)
{
	struct step {
		int holder; // 0 or 1
		uint32_t vk; // 0: the holder's end
		bool release;
		bool refused;
	};
	const uint32_t alt = 0x12, f4 = 0x73, a = 0x41, b = 0x42;
	struct {
		const char *what;
		std::vector<step> steps;
		uint8_t modifiers; // the device's last keyboard report
		keys usages;
	} cases[] = {
		{"Alt up refused: Alt+F4 still blocked",
		 {{0, alt}, {0, alt, true, true}, {0, f4}},
		 0x04,
		 {}},
		{"Alt down refused: F4 alone passes", {{0, alt, false, true}, {0, f4}}, 0, {0x3D}},
		{"a refused press is not pressed later", {{0, a, false, true}, {0, b}}, 0, {0x05}},
		{"the end lifts what a refused release left down",
		 {{0, alt}, {0, a}, {0, a, true, true}, {0, alt, true, true}, {0, 0}},
		 0,
		 {}},
		{"what an end could not lift goes up with the next report",
		 {{0, alt}, {0, a}, {0, 0, false, true}, {1, b}},
		 0,
		 {0x05}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		SetUp();
		connect();
		inject_holder holders[2] = {};
		for (const step &s : c.steps) {
			// Each refused step makes only the next write fail, once.
			if (s.refused)
				plat::hid_sim_fail(dev, plat::HID_SIM_WRITE, 31, 1);
			if (s.vk) {
				key_event e = {0, 0, 0, s.vk};
				inject_key_held(&holders[s.holder], &e, s.release);
			} else {
				inject_release_held(&holders[s.holder], true);
				EXPECT_FALSE(inject_holder_holds(&holders[s.holder]));
			}
		}
		uint8_t modifiers = 0;
		keys usages(6, 0);
		// Flags any keyboard report that had usage 0x3D, F4's usage in "F4 alone", down together
		// with a modifier bit in 0x44. Every case requires this never to happen.
		bool alt_f4 = false;
		for (const plat::hid_sim_report &r : reports()) {
			if (r.id != 0x07)
				continue;
			modifiers = r.modifiers;
			usages = keys_of(r);
			alt_f4 = alt_f4 || (std::count(usages.begin(), usages.end(), 0x3D) &&
					    (r.modifiers & 0x44));
		}
		keys want = c.usages;
		want.resize(6, 0);
		EXPECT_EQ(modifiers, c.modifiers);
		EXPECT_EQ(usages, want);
		EXPECT_FALSE(alt_f4);
		TearDown();
	}
}

TEST_F(Inject, ThreeFailedReportsReconnectOnce)
{
	connect();
	// Every write now fails. buffer_sets counts connects, and the connect in SetUp makes 1.
	plat::hid_sim_fail(dev, plat::HID_SIM_WRITE, 31, -1);
	auto connects = [&] { return plat::hid_sim_get_stats(dev).buffer_sets; };
	key(0x41);
	key(0x42);
	EXPECT_EQ(connects(), 1);
	key(0x43);
	// The third failed report in a row reconnects and starts the count again. Two more failures do
	// not reconnect, and a profile report made through inject_keyboard_report is the third.
	EXPECT_EQ(connects(), 2) << "the third failure reconnects";
	key(0x44);
	key(0x45);
	EXPECT_EQ(connects(), 2);
	uint8_t none[6] = {0};
	inject_keyboard_report(0, none); // profiles' reports count as well
	EXPECT_EQ(connects(), 3);

	// A failed reconnect: keys go to the input stream from then on.
	plat::hid_sim_fail(dev, plat::HID_SIM_SET_BUFFERS, 31, -1);
	key(0x41);
	key(0x42);
	key(0x43);
	EXPECT_EQ(connects(), 3);
	key(0x44);
	auto records = plat::input_recorded();
	ASSERT_EQ(records.size(), 1u);
	EXPECT_EQ(records[0].vk, 0x44);
	EXPECT_EQ(plat::hid_sim_get_stats(dev).open_handles, 0);
}

TEST_F(Inject, InputStreamWithoutVmulti)
{
	// No vmulti device was added, so connecting fails and everything goes to the recorder. Key
	// flags read 0 for a press and 2 for a release.
	EXPECT_FALSE(inject_keyboard_connect(3));
	using plat::INPUT_KEYBOARD;
	using plat::INPUT_MOUSE;
	struct rec {
		uint32_t type;
		uint16_t vk;
		uint32_t key_flags;
		int32_t dx, dy, data;
		uint32_t mouse_flags;
	};
	struct {
		const char *what;
		void (*act)();
		// Blocked chords drop the final key, both its press and its release. Relative moves carry
		// flags 0x0001 and absolute ones 0x8001.
		std::vector<rec> records;
	} cases[] = {
		{"key press and release", [] { key(0x41); key(0x41, true); },
		 {{INPUT_KEYBOARD, 0x41, 0}, {INPUT_KEYBOARD, 0x41, 2}}},
		{"Alt+F4 blocked", [] { key(0x12); key(0x73); key(0x73, true); },
		 {{INPUT_KEYBOARD, 0x12, 0}}},
		{"Ctrl+Alt+Del blocked", [] { key(0xA2); key(0xA5); key(0x2E); },
		 {{INPUT_KEYBOARD, 0xA2, 0}, {INPUT_KEYBOARD, 0xA5, 0}}},
		{"Ctrl+Alt+End and decimal blocked", [] { key(0x11); key(0x12); key(0x23); key(0x6E); },
		 {{INPUT_KEYBOARD, 0x11, 0}, {INPUT_KEYBOARD, 0x12, 0}}},
		{"Alt released, F4 passes",
		 [] { key(0x12); key(0x12, true); key(0x73); },
		 {{INPUT_KEYBOARD, 0x12, 0}, {INPUT_KEYBOARD, 0x12, 2}, {INPUT_KEYBOARD, 0x73, 0}}},
		{"Ctrl+Delete passes", [] { key(0x11); key(0x2E); },
		 {{INPUT_KEYBOARD, 0x11, 0}, {INPUT_KEYBOARD, 0x2E, 0}}},
		{"relative move", [] { mouse_event e{0x1000, 300, -3}; inject_mouse_move(&e); },
		 {{INPUT_MOUSE, 0, 0, 300, -3, 0, 0x0001}}},
		{"absolute move", [] { mouse_event e{0, 65535, 7}; inject_mouse_move(&e); },
		 {{INPUT_MOUSE, 0, 0, 65535, 7, 0, 0x8001}}},
		{"buttons",
		 [] {
			 mouse_event e{0x1000, 0, 0};
			 inject_mouse_button(&e, INJECT_BUTTON_LEFT, false);
			 inject_mouse_button(&e, INJECT_BUTTON_MIDDLE, false);
			 inject_mouse_button(&e, INJECT_BUTTON_RIGHT, false);
			 inject_mouse_button(&e, INJECT_BUTTON_MIDDLE, true);
			 inject_mouse_release_buttons();
		 },
		 {{INPUT_MOUSE, 0, 0, 0, 0, 0, 0x0002},
		  {INPUT_MOUSE, 0, 0, 0, 0, 0, 0x0020},
		  {INPUT_MOUSE, 0, 0, 0, 0, 0, 0x0008},
		  {INPUT_MOUSE, 0, 0, 0, 0, 0, 0x0040},
		  {INPUT_MOUSE, 0, 0, 0, 0, 0, 0x0004},
		  {INPUT_MOUSE, 0, 0, 0, 0, 0, 0x0010}}},
		{"a refused button release leaves the button held, lifted later",
		 [] {
			 mouse_event e{0x1000, 0, 0};
			 inject_mouse_button(&e, INJECT_BUTTON_LEFT, false);
			 plat::input_recorder_fail(plat::INPUT_ERROR_ACCESS_DENIED, 1);
			 inject_mouse_button(&e, INJECT_BUTTON_LEFT, true);
			 inject_mouse_release_buttons();
		 },
		 {{INPUT_MOUSE, 0, 0, 0, 0, 0, 0x0002}, {INPUT_MOUSE, 0, 0, 0, 0, 0, 0x0004}}},
		{"a release of all keys lifts the keys still held",
		 [] { key(0x10); key(0x41); key(0x12); key(0x73); inject_keyboard_release_all(); },
		 {{INPUT_KEYBOARD, 0x10, 0}, {INPUT_KEYBOARD, 0x41, 0}, {INPUT_KEYBOARD, 0x12, 0},
		  {INPUT_KEYBOARD, 0x10, 2}, {INPUT_KEYBOARD, 0x12, 2}, {INPUT_KEYBOARD, 0x41, 2}}},
		{"wheel", [] { mouse_event e{0, 120, -240}; inject_mouse_wheel(&e); },
		 {{INPUT_MOUSE, 0, 0, 0, 0, -240, 0x0800}, {INPUT_MOUSE, 0, 0, 0, 0, 120, 0x1000}}},
	};
	for (auto &c : cases) {
		// Keys held by the previous case are released first; otherwise they would change which
		// chords are blocked.
		inject_keyboard_release_all();
		plat::input_recorder_clear();
		c.act();
		auto got = plat::input_recorded();
		ASSERT_EQ(got.size(), c.records.size()) << c.what;
		for (size_t i = 0; i < got.size(); i++) {
			const rec &w = c.records[i];
			EXPECT_EQ(got[i].type, w.type) << c.what << i;
			EXPECT_EQ(got[i].vk, w.vk) << c.what << i;
			EXPECT_EQ(got[i].key_flags, w.key_flags) << c.what << i;
			EXPECT_EQ(got[i].dx, w.dx) << c.what << i;
			EXPECT_EQ(got[i].dy, w.dy) << c.what << i;
			EXPECT_EQ(got[i].mouse_data, w.data) << c.what << i;
			EXPECT_EQ(got[i].mouse_flags, w.mouse_flags) << c.what << i;
		}
	}
	uint8_t usages[6] = {4};
	plat::input_recorder_clear();
	inject_keyboard_report(0, usages);
	EXPECT_TRUE(plat::input_recorded().empty()) << "profiles' reports need vmulti";

	// Error 5 is armed for two calls, so the key and the move each log one line with the code.
	plat::input_recorder_fail(5, 2);
	log_capture log;
	key(0x41);
	mouse_event e{0x1000, 1, 1};
	inject_mouse_move(&e);
	std::vector<std::string> lines = log.snapshot();
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0], "SendInput fail 5");
	EXPECT_EQ(lines[1], "SendInput fail 5");

	// A display too far behind refuses input: said once, not a line each
	// (nor again when input goes through in between).
	plat::input_recorder_fail(plat::INPUT_ERROR_BUSY, 3);
	log_capture behind;
	key(0x42);
	inject_mouse_move(&e);
	key(0x42, true);
	key(0x43);
	plat::input_recorder_fail(plat::INPUT_ERROR_BUSY, 1);
	key(0x43, true);
	lines = behind.snapshot();
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_NE(lines[0].find("too far behind"), std::string::npos) << lines[0];
}

// On the input stream, a holder holds what the display took: a press or a
// release the display refused (too far behind) leaves it as it was, the
// chords are told by what is really down, and a holder's end lifts what it
// still holds.
TEST_F(Inject, AStreamHolderFollowsWhatTheDisplayTook)
{
	using plat::INPUT_KEYBOARD;
	using plat::INPUT_MOUSE;
	enum act { KEY, BUTTON, END };
	struct step {
		act what;
		uint32_t code; // virtual key or button index
		bool release;
		bool refused;
	};
	struct rec {
		uint32_t type;
		uint16_t vk;
		uint32_t key_flags;
		uint32_t mouse_flags;
	};
	auto text = [](const std::vector<rec> &records) {
		std::string t;
		for (const rec &r : records)
			t += r.type == INPUT_KEYBOARD ? " key " + std::to_string(r.vk) +
								(r.key_flags ? " up" : " down")
						      : " mouse " + std::to_string(r.mouse_flags);
		return t;
	};
	const uint16_t alt = 0x12, ctrl = 0xA2, f4 = 0x73, del = 0x2E, a = 0x41;
	struct {
		const char *what;
		std::vector<step> steps;
		std::vector<rec> records;
	} cases[] = {
		{"Alt up refused: Alt+F4 still blocked",
		 {{KEY, alt}, {KEY, alt, true, true}, {KEY, f4}, {KEY, f4, true}},
		 {{INPUT_KEYBOARD, alt, 0}}},
		{"Ctrl up refused: Ctrl+Alt+Del still blocked",
		 {{KEY, ctrl}, {KEY, ctrl, true, true}, {KEY, alt}, {KEY, del}},
		 {{INPUT_KEYBOARD, ctrl, 0}, {INPUT_KEYBOARD, alt, 0}}},
		{"Alt down refused: F4 alone passes",
		 {{KEY, alt, false, true}, {KEY, f4}},
		 {{INPUT_KEYBOARD, f4, 0}}},
		{"Alt up refused, then taken: F4 passes",
		 {{KEY, alt}, {KEY, alt, true, true}, {KEY, alt, true}, {KEY, f4}},
		 {{INPUT_KEYBOARD, alt, 0}, {INPUT_KEYBOARD, alt, 2}, {INPUT_KEYBOARD, f4, 0}}},
		{"the end lifts what a refused release left down",
		 {{KEY, alt}, {KEY, a}, {KEY, alt, true, true}, {KEY, a, true, true},
		  {BUTTON, INJECT_BUTTON_RIGHT}, {BUTTON, INJECT_BUTTON_RIGHT, true, true}, {END}},
		 {{INPUT_KEYBOARD, alt, 0}, {INPUT_KEYBOARD, a, 0}, {INPUT_MOUSE, 0, 0, 0x0008},
		  {INPUT_KEYBOARD, alt, 2}, {INPUT_KEYBOARD, a, 2}, {INPUT_MOUSE, 0, 0, 0x0010}}},
		{"an end while the display is too far behind lifts all the same",
		 {{KEY, a}, {BUTTON, INJECT_BUTTON_LEFT}, {END, 0, false, true}},
		 {{INPUT_KEYBOARD, a, 0}, {INPUT_MOUSE, 0, 0, 0x0002}, {INPUT_KEYBOARD, a, 2},
		  {INPUT_MOUSE, 0, 0, 0x0004}}},
		{"a refused press is not lifted at the end",
		 {{KEY, alt, false, true}, {BUTTON, INJECT_BUTTON_LEFT, false, true}, {END}},
		 {}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		inject_holder h = {};
		plat::input_recorder_clear();
		for (const step &s : c.steps) {
			// Refused once; at an end, for all of it.
			plat::input_recorder_fail(s.refused ? (uint32_t)plat::INPUT_ERROR_BUSY : 0,
						  s.refused ? (s.what == END ? -1 : 1) : 0);
			if (s.what == KEY) {
				key_event e = {0, 0, 0, s.code};
				inject_key_held(&h, &e, s.release);
			} else if (s.what == BUTTON) {
				mouse_event e = {0x1000, 0, 0};
				inject_mouse_button_held(&h, &e, s.code, s.release);
			} else {
				inject_release_held(&h, true);
				EXPECT_FALSE(inject_holder_holds(&h));
			}
		}
		std::vector<rec> got;
		for (const plat::input_record &r : plat::input_recorded())
			got.push_back({r.type, r.vk, r.key_flags, r.mouse_flags});
		EXPECT_EQ(text(got), text(c.records));
		// The failure is cleared and the holder ended, so nothing this case held carries into the
		// next one.
		plat::input_recorder_fail(0, 0);
		inject_release_held(&h, true);
	}
}

TEST_F(Inject, MoveInWindow)
{
	// The screen is 1000 by 500 pixels, and each window rectangle is left, top, width, height.
	// Window 7 is therefore x 100 to 300 and y 100 to 200.
	plat::input_recorder_set_screen(1000, 500);
	plat::input_recorder_set_window(7, {100, 100, 200, 100});
	plat::input_recorder_set_window(8, {0, 0, 1000, 500});
	plat::input_recorder_set_window(9, {100, 0, 200, 500});
	// Allowed area of window 7 in desktop units: (101, 101) to (299, 199)
	// pixels, 65.536 and 131.072 units a pixel.
	const int32_t left = 6619, top = 13238, right = 19595, bottom = 26083;
	struct {
		const char *what;
		uint64_t window;
		int32_t cx, cy;
		mouse_event event;
		int32_t dx, dy;
		uint32_t flags;
	} cases[] = {
		{"inside", 7, 150, 150, {0x1000, 10, 10}, 10, 10, 0x0001},
		{"leaves right", 7, 150, 150, {0x1000, 500, 0}, right, 150 * 131072 / 1000, 0x8001},
		{"leaves up", 7, 150, 150, {0x1000, 0, -100}, 150 * 65536 / 1000, top, 0x8001},
		{"window as large as the screen", 8, 990, 250, {0x1000, 50, 0}, 50, 0, 0x0001},
		{"vertical decides", 9, 150, 490, {0x1000, 500, 50}, 500, 50, 0x0001},
		{"absolute corner", 7, 0, 0, {0, 0, 0}, left, top, 0x8001},
		{"absolute far corner", 7, 0, 0, {0, 65535, 65535}, right, bottom, 0x8001},
	};
	for (auto &c : cases) {
		plat::input_recorder_set_cursor(c.cx, c.cy);
		plat::input_recorder_clear();
		inject_mouse_move_in_window(&c.event, c.window);
		auto got = plat::input_recorded();
		ASSERT_EQ(got.size(), 1u) << c.what;
		EXPECT_EQ(got[0].dx, c.dx) << c.what;
		EXPECT_EQ(got[0].dy, c.dy) << c.what;
		EXPECT_EQ(got[0].mouse_flags, c.flags) << c.what;
	}
	plat::input_recorder_clear();
	mouse_event e{0x1000, 5, 5};
	inject_mouse_move_in_window(&e, 0);
	inject_mouse_move_in_window(&e, 42);
	// Window 0, and 42, which was given no rectangle, produce no input at all.
	EXPECT_TRUE(plat::input_recorded().empty()) << "no window, or one without a rectangle";

	// Through vmulti an absolute target is halved.
	connect();
	mouse_event corner{0, 65535, 65535};
	inject_mouse_move_in_window(&corner, 7);
	ASSERT_EQ(reports().size(), 1u);
	EXPECT_EQ(reports()[0].id, 0x03);
	// Through vmulti the absolute report (id 0x03) gets half of the stream's target: 19595/2 =
	// 9797.
	EXPECT_EQ(reports()[0].x, right / 2);
	EXPECT_EQ(reports()[0].y, bottom / 2);
}

} // namespace
