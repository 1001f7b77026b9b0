// Mapping profiles: .qvp fixtures parsed and applied, checked through the
// keyboard reports the simulated vmulti device receives.
#include "mapper.h"

#include "inject.h"
#include "log_capture.h"

#include <hid_sim.h>
#include <input.h>

#include <gtest/gtest.h>

#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using keys = std::vector<uint8_t>;

// The path is built from TOLVA_SOURCE_DIR, so fixtures are read from the source tree whatever the
// working directory is; the trailing slash lets callers append "data" and "config/" directly.
const std::string fixtures = std::string(TOLVA_SOURCE_DIR) + "/tests/fixtures/mapper/";

// The brace order follows XINPUT_GAMEPAD's fields: buttons, left trigger, right trigger (always 0
// here), then the four thumb axes, so `lt` sets only the left trigger.
XINPUT_GAMEPAD pad(uint16_t buttons, int16_t lx = 0, int16_t ly = 0, int16_t rx = 0,
		   int16_t ry = 0, uint8_t lt = 0)
{
	return XINPUT_GAMEPAD{buttons, lt, 0, lx, ly, rx, ry};
}

// Every test starts from a reset simulated HID layer, with mouse input going to the recorder,
// cleared injection and mapper state, and then the fixture data and config folders loaded; `dev`
// stays -1 until connect() adds a device.
struct Mapper : ::testing::Test {
	int dev = -1;
	void SetUp() override
	{
		plat::hid_sim_reset();
		plat::input_use_recorder(true);
		plat::input_recorder_clear();
		inject_reset_for_test();
		// Clearing before loading keeps profiles from an earlier test from reaching this one.
		mapper_clear();
		mapper_load_folders((fixtures + "data").c_str(), (fixtures + "config/").c_str());
	}
	void TearDown() override
	{
		mapper_clear();
		inject_reset_for_test();
		plat::hid_sim_reset();
	}
	// Tests that skip this run with no vmulti device, so key output is dropped while mouse output
	// is still recorded.
	void connect()
	{
		dev = plat::hid_sim_add_vmulti(0x001F, 0xBA1C);
		ASSERT_TRUE(inject_keyboard_connect(1));
	}
	// The keyboard report one state gives: modifiers then six usages.
	keys apply(const XINPUT_GAMEPAD &state)
	{
		// Reports are cleared first so only those caused by this apply are seen; the first report
		// with id 0x07 is returned, and an empty vector means none was sent, which differs from an
		// all-zero report.
		plat::hid_sim_clear_reports(dev);
		EXPECT_EQ(mapper_apply(&state), 0);
		for (auto &r : plat::hid_sim_reports(dev))
			if (r.id == 0x07) {
				keys k = {r.modifiers};
				k.insert(k.end(), r.keys, r.keys + 6);
				return k;
			}
		return {};
	}
};

// Usages are padded with zeros to six and the modifier byte goes in front, so report(0x01, {0x06})
// gives {1, 6, 0, 0, 0, 0, 0}; resize would also cut more than six usages down to six.
keys report(uint8_t modifiers, keys usages)
{
	usages.resize(6, 0);
	usages.insert(usages.begin(), modifiers);
	return usages;
}

TEST_F(Mapper, GameProfileBindings)
{
	connect();
	// Selecting "GAME" succeeds, which fits with the name match ignoring case, as "long" also
	// selects a file whose process line says Long.
	ASSERT_EQ(mapper_select_profile("GAME", "Game Scene"), 0);
	struct {
		const char *what;
		XINPUT_GAMEPAD state;
		keys expected;
	} cases[] = {
		{"nothing pressed", pad(0), report(0, {})},
		{"a without a blank is no button", pad(XINPUT_GAMEPAD_A), report(0, {})},
		{"b", pad(XINPUT_GAMEPAD_B), report(0, {0x28})},
		{"modifier+key", pad(XINPUT_GAMEPAD_LEFT_SHOULDER), report(0x01, {0x06})},
		{"modifier alone takes a place", pad(XINPUT_GAMEPAD_RIGHT_SHOULDER),
		 report(0x01, {0x00})},
		{"plus after a key name", pad(XINPUT_GAMEPAD_LEFT_THUMB), report(0, {0x14})},
		{"plus after an unknown name", pad(XINPUT_GAMEPAD_RIGHT_THUMB), report(0, {})},
		{"key names", pad(0x000F | XINPUT_GAMEPAD_START),
		 report(0, {0x1E, 0x62, 0x3A, 0x45, 0x37})},
		{"seven keys: the first six by button",
		 pad(0x000F | XINPUT_GAMEPAD_START | XINPUT_GAMEPAD_LEFT_SHOULDER | XINPUT_GAMEPAD_B),
		 report(0x01, {0x1E, 0x62, 0x3A, 0x45, 0x37, 0x06})},
		{"stick up", pad(0, 0, 9000), report(0, {0x52})},
		{"stick diagonal", pad(0, 9000, 9000), report(0, {0x4F, 0x52})},
		{"stick inside the dead zone", pad(0, 5000, 5000), report(0, {})},
		{"stick down-left corner", pad(0, -32768, -32768), report(0, {0x50, 0x51})},
		{"stick steep", pad(0, 4000, -9000), report(0, {0x51})},
		{"alt1 layer while the trigger is held", pad(XINPUT_GAMEPAD_B, 0, 9000, 0, 0, 1),
		 report(0, {0x29, 0x1A})},
		{"alt1 layer replaces the base", pad(XINPUT_GAMEPAD_LEFT_SHOULDER, 0, 0, 0, 0, 255),
		 report(0, {})},
		{"back layer", pad(XINPUT_GAMEPAD_BACK | XINPUT_GAMEPAD_B), report(0, {0x2B})},
	};
	// In "seven keys", B's 0x28 is the one left out, so only six usages fit; in the stick cases,
	// (9000, 9000) gives Right and Up while (5000, 5000) stays in the dead zone.
	for (auto &c : cases)
		EXPECT_EQ(apply(c.state), c.expected) << c.what;
}

// No connect() here, so the recorder holds every mouse action: Y with the right stick at (15000,
// -15000) gives a left-down and a (10, 10) move, and the rest state then gives a left-up and a
// zero move.
TEST_F(Mapper, MouseBindingsActOnEveryCall)
{
	ASSERT_EQ(mapper_select_profile("Game", "x"), 0);
	XINPUT_GAMEPAD state = pad(XINPUT_GAMEPAD_Y, 0, 0, 15000, -15000);
	ASSERT_EQ(mapper_apply(&state), 0);
	state = pad(0);
	ASSERT_EQ(mapper_apply(&state), 0);
	std::vector<std::vector<int32_t>> got;
	for (auto &r : plat::input_recorded())
		got.push_back({r.dx, r.dy, (int32_t)r.mouse_flags});
	std::vector<std::vector<int32_t>> expected = {
		{0, 0, plat::INPUT_MOUSE_LEFT_DOWN},
		{10, 10, plat::INPUT_MOUSE_MOVE},
		{0, 0, plat::INPUT_MOUSE_LEFT_UP},
		{0, 0, plat::INPUT_MOUSE_MOVE},
	};
	EXPECT_EQ(got, expected) << "keys are dropped without vmulti, mouse actions are not";
}

TEST_F(Mapper, FilesFoldersAndSelection)
{
	connect();
	struct {
		const char *name;
		int selected;
		keys with_a;
	} cases[] = {
		{"labelled", 0, report(0, {0x2C})}, // CR LF line ends
		{"twice", 0, report(0, {0x05})},    // the later file of a folder
		{"OVERRIDE", 0, report(0, {0x06})}, // the configuration folder's
		{"no_process", -1, {}},
		{"game.exe", -1, {}},
	};
	for (auto &c : cases) {
		EXPECT_EQ(mapper_select_profile(c.name, "ctx"), c.selected) << c.name;
		if (c.selected == 0)
			EXPECT_EQ(apply(pad(XINPUT_GAMEPAD_A)), c.with_a) << c.name;
		else
			EXPECT_EQ(mapper_apply(&(const XINPUT_GAMEPAD &)pad(0)), -1) << c.name;
	}
	// A null context still returns 0 but leaves no profile selected, so the next apply fails with
	// -1.
	EXPECT_EQ(mapper_select_profile("game", nullptr), 0);
	XINPUT_GAMEPAD none = pad(0);
	EXPECT_EQ(mapper_apply(&none), -1) << "the choice was cleared";

	// Loading again disables what is no longer found.
	mapper_load_folders(nullptr, (fixtures + "config/").c_str());
	// After reloading with only the config folder, the data folder's "game" can no longer be
	// selected, while the config folder's "override" still can.
	EXPECT_EQ(mapper_select_profile("game", "ctx"), -1);
	EXPECT_EQ(mapper_select_profile("override", "ctx"), 0);
}

TEST_F(Mapper, LongLinesAreReadInPieces)
{
	connect();
	// The process id in the folder name keeps concurrent runs from sharing a folder.
	fs::path dir = fs::temp_directory_path() / ("mapper-test-" + std::to_string(getpid()));
	fs::create_directories(dir);
	{
		std::ofstream f(dir / "long.qvp");
		// The inner scope closes the stream, flushing the file before load_mappers reads it; Y's
		// binding follows 599 characters and still maps, while B's 700-character label pushes ":
		// key U" past where the binding is cut off.
		f << "process: Long\n" << std::string(599, 'q') << "y @tail: key T\n";
		f << "b @" << std::string(700, 'l') << ": key U\n";
	}
	// Dropping the fixture profiles leaves long.qvp as the only source for "long".
	mapper_clear();
	load_mappers((dir.string() + "/").c_str());
	ASSERT_EQ(mapper_select_profile("long", "ctx"), 0);
	// 0x17 is T, four plus T's place after A in the A=0x04 to Z=0x1D run.
	EXPECT_EQ(apply(pad(XINPUT_GAMEPAD_Y)), report(0, {0x17}));
	EXPECT_EQ(apply(pad(XINPUT_GAMEPAD_B)), report(0, {})) << "its binding was cut off";
	fs::remove_all(dir);
}

TEST_F(Mapper, MissingFolderAndFile)
{
	log_capture log;
	load_mappers("/nonexistent/qvp/");
	// A missing folder is reported through the libobs log, which log_capture collects.
	EXPECT_TRUE(log.has("load_mappers fail: /nonexistent/qvp/ does not exist or could not be "
			    "read."));
	testing::internal::CaptureStdout();
	mapper_load_file("/nonexistent/x.qvp");
	// A missing file is reported on stdout instead, as exactly this text with no newline.
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error opening file");
}

TEST(KeyNames, Table)
{
	struct {
		const char *name;
		uint8_t usage;
	} cases[] = {
		{"A", 0x04},        {"Z", 0x1D},       {"a", 0},          {"D0", 0x27},
		{"D1", 0x1E},       {"D9", 0x26},      {"NumPad0", 0x62}, {"NumPad1", 0x59},
		{"NumPad9", 0x61},  {"F1", 0x3A},      {"F9", 0x42},      {"F10", 0x43},
		{"F12", 0x45},      {"Up", 0x52},      {"Left", 0x50},    {"Down", 0x51},
		{"Right", 0x4F},    {"Return", 0x28},  {"Escape", 0x29},  {"Back", 0x2A},
		{"Space", 0x2C},    {"Tab", 0x2B},     {"Hash", 0x32},    {"Capital", 0x39},
		{"Divide", 0x54},   {"Multiply", 0x55}, {"Subtract", 0x56}, {"Add", 0x57},
		{"Decimal", 0x63},  {"NumLock", 0x53}, {"OemQuestion", 0x38}, {"Oem5", 0x31},
		{"OemMinus", 0x2D}, {"Oemplus", 0x2E}, {"OemOpenBrackets", 0x2F}, {"Oem6", 0x30},
		{"Oem1", 0x33},     {"Oem7", 0x34},    {"Oemcomma", 0x36}, {"OemPeriod", 0x37},
		{"Oemtilde", 0x35}, {"OemPlus", 0},    {"Oem8", 0},       {"space", 0},
		{"", 0},
	};
	// Names are case-sensitive ("a", "space" and "OemPlus" give 0); D1 to D9 run from 0x1E to 0x26
	// with D0 after them at 0x27, and NumPad1 to NumPad9 run from 0x59 to 0x61 with NumPad0 after
	// them at 0x62.
	for (auto &c : cases)
		EXPECT_EQ(key_name_to_hid(c.name), c.usage) << c.name;
	const char *modifiers[] = {"LControlKey", "LShiftKey", "LMenu", "LWin",
				   "RControlKey", "RShiftKey", "RMenu", "RWin"};
	// Each modifier name maps to one bit, in order from LControlKey at 1 << 0 to RWin at 1 << 7,
	// while the sideless "Control" gives 0.
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(modifier_name_to_hid(modifiers[i]), 1 << i) << modifiers[i];
	EXPECT_EQ(modifier_name_to_hid("Control"), 0);
}

} // namespace
