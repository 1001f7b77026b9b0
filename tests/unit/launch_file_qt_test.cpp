// The launcher reads launch files with QSettings: every value the module
// writes must come back verbatim.
#include "game_list.h"
#include "launch_file.h"

#include <QSettings>
#include <QString>
#include <gtest/gtest.h>
#include <obs.h>

#include <filesystem>

namespace fs = std::filesystem;

TEST(LaunchFileQt, QSettingsReadsValuesVerbatim)
{
	char tmpl[] = "/tmp/launch-qt-XXXXXX";
	fs::path root = mkdtemp(tmpl);
	game_session_init_at(root.c_str());

	const char *const values[] = {
		"C:\\Games\\save\\",        // backslashes, one at the end
		"say \"hi\" \"",            // quotes
		"a, b,c,",                  // commas: no string list
		"  padded  ",               // blanks kept
		"line one\nline two\r\nthree", // line breaks from the service's data
		"\xe6\xb8\xb8\xe6\x88\x8f \xd0\xa1\xd0\xbf\xd0\xb0\xd1\x81\xd0\xb8\xd0\xb1\xd0\xbe "
		"\xc3\xa9" "1f \xf0\x9f\x98\x80", // non-ASCII, hex digits after it
		"@Variant(\\0\\0\\0)",      // Qt's own markers
		"@@x",
		"a;b # c = d [e]",
		"%41%2F",
		"",
	};
	for (const char *v : values) {
		obs_data_t *item = obs_data_create();
		obs_data_set_bool(item, "cloud_save_enabled", true);
		obs_data_set_int(item, "id", 77);
		obs_data_set_string(item, "intro_url", v);
		obs_data_set_string(item, "save_file_pattern", "*.sav");
		launcher_ini_write_gamedb(item, "launcher/q.ini");
		obs_data_release(item);

		QSettings ini(QString::fromStdString((root / "launcher" / "q.ini").string()),
			      QSettings::IniFormat);
		EXPECT_EQ(ini.value("cloud_save/intro_url").toString(), QString::fromUtf8(v)) << v;
		EXPECT_EQ(ini.value("cloud_save/file_pattern").toString(), QString("*.sav"));
		EXPECT_TRUE(ini.value("cloud_save/supported").toBool());
		EXPECT_EQ(ini.value("cloud_save/gamedb_id").toInt(), 77);
		EXPECT_FALSE(ini.value("info/hidden", true).toBool());
	}
	fs::remove_all(root);
}
