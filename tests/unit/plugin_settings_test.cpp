// config.ini texts to plugin_settings, the endpoint marker and the file's mode.
#include "plugin_settings.h"
#include "service_endpoints.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh root folder holding config.ini, with the working directory moved to
// root/bin/64bit. TearDown restores the old directory before removing root.
class SettingsFile : public ::testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/tolva-settings-XXXXXX";
		root = mkdtemp(tmpl);
		fs::create_directories(root / "bin" / "64bit");
		old_cwd = fs::current_path();
		fs::current_path(root / "bin" / "64bit");
		path = (root / "config.ini").string();
	}
	void TearDown() override
	{
		fs::current_path(old_cwd);
		fs::remove_all(root);
	}
	// Writes the text as config.ini with mode 0600, so no permission repair or warning is
	// triggered, then reads it and expects success.
	plugin_settings read_text(const std::string &text)
	{
		std::ofstream(path) << text;
		chmod(path.c_str(), 0600);
		plugin_settings s;
		EXPECT_TRUE(plugin_settings_read(path.c_str(), &s));
		return s;
	}
	fs::path root, old_cwd;
	std::string path;
};

// A pointer to a plugin_settings member lets one loop check a different field in each case.
struct int_case {
	const char *text;
	int32_t plugin_settings::*field;
	int32_t expected;
};

// Absent keys give the defaults -1, 60 and 0. leave_secure_mode_seconds treats 0 as unset and
// falls back to 60, but keeps a negative value. 4294967297 is 2^32+1, and keeping only its low 32
// bits leaves 1.
TEST_F(SettingsFile, IntegerKeys)
{
	const int_case cases[] = {
		{"", &plugin_settings::forced_keyint, -1},
		{"[encoder]\nforced_keyint=0\n", &plugin_settings::forced_keyint, 0},
		{"[encoder]\nforced_keyint=2\n", &plugin_settings::forced_keyint, 2},
		{"", &plugin_settings::leave_secure_mode_seconds, 60},
		{"[secure]\nleave_secure_mode_seconds=0\n", &plugin_settings::leave_secure_mode_seconds, 60},
		{"[secure]\nleave_secure_mode_seconds=-5\n", &plugin_settings::leave_secure_mode_seconds, -5},
		{"[secure]\nleave_secure_mode_seconds=4294967297\n", &plugin_settings::leave_secure_mode_seconds, 1},
		{"[device]\nmain_controller_id=2\n", &plugin_settings::main_controller_id, 2},
		{"[device]\nkeyboard_id=7\n", &plugin_settings::keyboard_id, 7},
		{"[device]\nmulti_seat=1\n", &plugin_settings::multi_seat, 1},
		{"", &plugin_settings::main_controller_id, 0},
	};
	for (const auto &c : cases) {
		plugin_settings s = read_text(c.text);
		EXPECT_EQ(s.*c.field, c.expected) << c.text;
	}
}

struct bool_case {
	const char *text;
	bool plugin_settings::*field;
	bool expected;
};

// A key counts as true only when it reads as a positive integer: -1 and the word yes are false,
// and 3 is true. force_disabled=1 sets reboot_disabled even when disabled=0.
TEST_F(SettingsFile, PositiveIntegersAreTrue)
{
	const bool_case cases[] = {
		{"", &plugin_settings::reboot_disabled, false},
		{"[reboot]\ndisabled=1\n", &plugin_settings::reboot_disabled, true},
		{"[reboot]\ndisabled=0\nforce_disabled=1\n", &plugin_settings::reboot_disabled, true},
		{"[network]\nice_lite_mode=-1\n", &plugin_settings::ice_lite_mode, false},
		{"[network]\nice_lite_mode=3\n", &plugin_settings::ice_lite_mode, true},
		{"[network]\ndisable_local_server=1\n", &plugin_settings::disable_local_server, true},
		{"[network]\ndisable_local_server=yes\n", &plugin_settings::disable_local_server, false},
		{"[hook]\nenable_hook_idle=1\n", &plugin_settings::enable_hook_idle, true},
		{"[hook]\nenable_hook_busy=1\n", &plugin_settings::enable_hook_busy, true},
		{"[sandboxie]\nenable_sandboxie=1\n", &plugin_settings::enable_sandboxie, true},
	};
	for (const auto &c : cases) {
		plugin_settings s = read_text(c.text);
		EXPECT_EQ(s.*c.field, c.expected) << c.text;
	}
}

TEST_F(SettingsFile, StringKeys)
{
	// A value of 260 characters is dropped whole, not cut short.
	std::string long_value(260, 'x');
	plugin_settings s = read_text("[network]\nlocal_ip=192.168.1.5\nsip_password=s3cret\n"
				      "[hook]\nhook_idle=/opt/idle.sh\nhook_busy=" + long_value +
				      "\n[sandboxie]\nsandboxie_cmdline=box run\n");
	EXPECT_STREQ(s.local_ip, "192.168.1.5");
	EXPECT_STREQ(s.sip_password, "s3cret");
	EXPECT_STREQ(s.hook_idle, "/opt/idle.sh");
	EXPECT_STREQ(s.hook_busy, "") << "a value of 260 characters does not fit";
	EXPECT_STREQ(s.sandboxie_cmdline, "box run");
}

// Reading a missing config.ini succeeds, creates the file with mode 0600 and leaves every setting
// at its default.
TEST_F(SettingsFile, MissingFileIsCreatedPrivate)
{
	plugin_settings s;
	ASSERT_TRUE(plugin_settings_read(path.c_str(), &s));
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_EQ(s.forced_keyint, -1);
	EXPECT_STREQ(s.sip_password, "");
}

TEST_F(SettingsFile, UnopenableFileGivesDefaults)
{
	// A folder at the file's path cannot be opened, so the read fails but still fills in the
	// defaults, endpoints included.
	fs::create_directories(path); // a folder where the file should be
	plugin_settings s;
	EXPECT_FALSE(plugin_settings_read(path.c_str(), &s));
	EXPECT_EQ(s.forced_keyint, -1);
	EXPECT_EQ(s.leave_secure_mode_seconds, 60);
	EXPECT_STREQ(s.web_host, TOLVA_WEB_HOST);
}

// Without root/data/global the TOLVA_ endpoint set is used. With that file present, even empty,
// the TOLVA_GLOBAL_ set is used.
TEST_F(SettingsFile, MarkerChoosesEndpointSet)
{
	plugin_settings s = read_text("");
	EXPECT_STREQ(s.web_host, TOLVA_WEB_HOST);
	EXPECT_STREQ(s.sip_host, TOLVA_SIP_HOST);
	EXPECT_STREQ(s.stun_host, TOLVA_STUN_HOST);
	EXPECT_STREQ(s.stun_fallback_address, TOLVA_STUN_FALLBACK);

	fs::create_directories(root / "data");
	std::ofstream(root / "data" / "global") << "";
	s = read_text("");
	EXPECT_STREQ(s.web_host, TOLVA_GLOBAL_WEB_HOST);
	EXPECT_STREQ(s.sip_host, TOLVA_GLOBAL_SIP_HOST);
	EXPECT_STREQ(s.stun_host, TOLVA_GLOBAL_STUN_HOST);
	EXPECT_STREQ(s.stun_fallback_address, TOLVA_GLOBAL_STUN_FALLBACK);

	// Without a readable config.ini the choice still follows the marker.
	fs::remove(path);
	fs::create_directories(path);
	EXPECT_FALSE(plugin_settings_read(path.c_str(), &s));
	EXPECT_STREQ(s.sip_host, TOLVA_GLOBAL_SIP_HOST);
}

// A config.ini others may read or write is made 0600 when it is ours, and
// logged; one of another owner only earns the warning. The password never
// reaches the log.
TEST_F(SettingsFile, SharedFileIsMadePrivateAndThePasswordIsNeverLogged)
{
	// The cases cover modes readable or writable by others, an already private 0600, and a
	// read-only 0400 that is left alone. The other-owner case needs root to chown.
	struct {
		mode_t mode;
		bool other_owner;
		mode_t after;
		const char *logged;
	} cases[] = {
		{0644, false, 0600, "is now 0600"},
		{0660, false, 0600, "is now 0600"},
		{0606, false, 0600, "is now 0600"},
		{0600, false, 0600, nullptr},
		{0400, false, 0400, nullptr},
		{0644, true, 0644, "is readable by other users"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.mode);
		if (c.other_owner && geteuid() != 0)
			continue; // only root can give the file to another owner here
		// The previous case may have left a 0400 file, or one owned by another user, so the file
		// is removed and written anew. chmod then sets the mode exactly, whatever the umask gave.
		fs::remove(path);
		std::ofstream(path) << "[network]\nsip_password=hunter2-secret\n";
		chmod(path.c_str(), c.mode);
		if (c.other_owner)
			ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
		plugin_settings s;
		// A new capture for each case, so each count sees only the messages of this read.
		log_capture log;
		ASSERT_TRUE(plugin_settings_read(path.c_str(), &s));
		struct stat st;
		ASSERT_EQ(stat(path.c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 0777, c.after);
		if (c.logged)
			EXPECT_EQ(log.count(c.logged), 1u) << log.all();
		else
			EXPECT_FALSE(log.has("config.ini")) << log.all();
		// The password is checked against the captured log in every case, while the read itself
		// still returns the password.
		EXPECT_FALSE(log.has("hunter2"));
		EXPECT_STREQ(s.sip_password, "hunter2-secret");
	}
}

} // namespace
