// Launch files: the written form, keys kept in place, values read back, the
// service's game data merged into an existing file.
#include "game_list.h"
#include "launch_file.h"

#include <gtest/gtest.h>
#include <obs.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Reads the whole file into one string, so a test can compare the exact bytes written, blank lines
// and the final newline included.
std::string slurp(const fs::path &p)
{
	std::ifstream in(p);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

// Each test gets a new directory from mkdtemp and loses it, with everything in it, in TearDown.
// File names can therefore repeat between tests.
struct LaunchFile : ::testing::Test {
	fs::path root;
	void SetUp() override
	{
		// mkdtemp overwrites the trailing X's in place, so the template has to be a writable array
		// and not a string literal.
		char tmpl[] = "/tmp/launch-file-XXXXXX";
		root = mkdtemp(tmpl);
	}
	void TearDown() override { fs::remove_all(root); }
};

// Each case pairs a raw value with the exact text launch_file_quote must give. In every case here
// the text is wrapped in double quotes. Backslashes and quotes get a backslash, line breaks and
// non-ASCII bytes become \x escapes, and a leading @ is doubled.
TEST(LaunchFileQuote, WrittenForms)
{
	const struct {
		const char *value;
		const char *written;
	} cases[] = {
		{"", "\"\""},
		{"plain text", "\"plain text\""},
		{"C:\\dir\\a.exe", "\"C:\\\\dir\\\\a.exe\""},
		{"say \"hi\", ok", "\"say \\\"hi\\\", ok\""},
		{"a\nb", "\"a\\xa\\x62\""}, // a hex digit after an escape is escaped too
		{"\xc3\xa9t\xc3\xa9", "\"\\xe9t\\xe9\""},
		{"\xf0\x9f\x98\x80", "\"\\xd83d\\xde00\""},
		{"@Invalid()", "\"@@Invalid()\""},
		{"bad \xff byte", "\"bad \\xfffd byte\""},
	};
	for (const auto &c : cases)
		EXPECT_EQ(launch_file_quote(c.value), c.written) << c.value;
}

TEST_F(LaunchFile, KeysKeepTheirPlaceAndReadBack)
{
	fs::path path = root / "g.ini";
	// The file does not exist yet, yet open returns a handle: a missing file counts as empty, and
	// only a folder is refused.
	launch_file *f = launch_file_open(path.c_str());
	ASSERT_NE(f, nullptr);
	launch_file_set_string(f, "info", "name", "Game");
	launch_file_set_bool(f, "info", "privacy", true);
	launch_file_set_int(f, "cloud_save", "gamedb_id", -42);
	launch_file_set_string(f, "info", "name", "Game 2"); // replaced in place
	ASSERT_TRUE(launch_file_save(f));
	launch_file_close(f);
	// Strings are quoted, bools are written as true and ints as signed decimals. Sections keep
	// their first-use order with a blank line between them, and name stays first although it was
	// set twice.
	EXPECT_EQ(slurp(path), "[info]\nname=\"Game 2\"\nprivacy=true\n\n[cloud_save]\ngamedb_id=-42\n");
	EXPECT_FALSE(fs::exists(root / "g.ini.tmp"));

	f = launch_file_open(path.c_str());
	ASSERT_NE(f, nullptr);
	EXPECT_TRUE(launch_file_get_bool(f, "info", "privacy", false));
	EXPECT_FALSE(launch_file_get_bool(f, "info", "hidden", false));
	EXPECT_EQ(launch_file_get_int(f, "cloud_save", "gamedb_id", 0), -42);
	// A key that is absent gives back the default passed in.
	EXPECT_EQ(launch_file_get_int(f, "cloud_save", "missing", 5), 5);
	launch_file_close(f);

	// A folder in the file's place cannot be read.
	fs::create_directory(root / "dir.ini");
	EXPECT_EQ(launch_file_open((root / "dir.ini").c_str()), nullptr);
}

TEST_F(LaunchFile, GameDataKeysAndBarSplit)
{
	// Sets the root that launcher_ini_write_gamedb's relative path is resolved against, and
	// creates its launcher folder.
	game_session_init_at(root.c_str());
	ASSERT_TRUE(fs::is_directory(root / "launcher"));
	{
		std::ofstream out(root / "launcher" / "g.ini");
		out << "[info]\nname=\"G\"\nhidden=false\n";
	}
	obs_data_t *item = obs_data_create();
	obs_data_set_bool(item, "hidden", true);
	obs_data_set_int(item, "id", 9);
	obs_data_set_bool(item, "cloud_save_enabled", true);
	obs_data_set_string(item, "intro_url", "http://intro");
	obs_data_set_string(item, "launcher_cmd_overide", "|x.exe");
	launcher_ini_write_gamedb(item, "launcher/g.ini");
	// The existing name survives and hidden takes the item's value. The cloud_save section gets
	// every key, with missing strings written as "". The "|x.exe" override is split at the bar:
	// its empty left part goes to launcher_cmd_overide and its right part to extra_exe_name.
	EXPECT_EQ(slurp(root / "launcher" / "g.ini"),
		  "[info]\nname=\"G\"\nhidden=true\n\n[cloud_save]\nsupported=true\ngamedb_id=9\n"
		  "intro_url=\"http://intro\"\ncloud_dir=\"\"\nlocal_dir=\"\"\nfile_pattern=\"\"\n"
		  "perfect_save_url=\"\"\npatch_url=\"\"\nlauncher_cmd_overide=\"\"\n"
		  "extra_exe_name=\"x.exe\"\n");

	// Without cloud saves only the three read-back keys change.
	obs_data_set_bool(item, "cloud_save_enabled", false);
	obs_data_set_bool(item, "hidden", false);
	launcher_ini_write_gamedb(item, "launcher/g.ini");
	launch_file *f = launch_file_open((root / "launcher" / "g.ini").c_str());
	// The default passed is true, so a false result proves the key was rewritten, not just left
	// missing.
	EXPECT_FALSE(launch_file_get_bool(f, "cloud_save", "supported", true));
	EXPECT_FALSE(launch_file_get_bool(f, "info", "hidden", true));
	launch_file_close(f);
	obs_data_release(item);
}

TEST(WindowSetting, Fields)
{
	window_setting ws;
	// Fields are split at colons, and each field's escapes are decoded on its own. With only three
	// fields the launcher command comes back empty.
	ASSERT_TRUE(parse_window_setting("A#3Ab:F#22g:x.exe", &ws));
	EXPECT_STREQ(ws.title, "A:b");
	EXPECT_STREQ(ws.folder, "F#g");
	EXPECT_STREQ(ws.executable, "x.exe");
	EXPECT_STREQ(ws.launcher_cmd, "");

	// An empty title is allowed. The fourth field keeps its blanks, and the fifth is taken whole,
	// semicolons included.
	ASSERT_TRUE(parse_window_setting(":/g:g.exe:/s/store.exe -r:a.exe;b.exe", &ws));
	EXPECT_STREQ(ws.title, "");
	EXPECT_STREQ(ws.launcher_cmd, "/s/store.exe -r");
	EXPECT_STREQ(ws.extra_exe_name, "a.exe;b.exe");

	// "#223A" is '#' followed by "3A", not ':'.
	char out[64];
	window_field_decode("#223A", out, sizeof out);
	EXPECT_STREQ(out, "#3A");

	// Refused: empty input, fewer than three fields, an empty folder, an empty executable. The
	// nullptr entry ends the loop.
	const char *unusable[] = {"", "title:folder", "t::x.exe", "t:/f:", nullptr};
	for (const char **v = unusable; *v; v++)
		EXPECT_FALSE(parse_window_setting(*v, &ws)) << *v;
	// A 300-character folder is refused instead of being cut short.
	std::string long_folder = "t:/" + std::string(300, 'd') + ":x.exe";
	EXPECT_FALSE(parse_window_setting(long_folder.c_str(), &ws));
	EXPECT_FALSE(parse_window_setting(nullptr, &ws));
}

} // namespace
