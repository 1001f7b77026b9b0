// What the pairing tests share: a clock they set, table entries and a
// private folder with paired.ini.
#pragma once

#include "client_session.h"
#include "paired_hosts.h"
#include "test_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace pairing_fixture {

using test_text::hex;
using test_text::read_file;

inline const int64_t t0 = 1700000000;
inline std::atomic<int64_t> fake_now{t0};
inline int64_t fake_clock(void)
{
	return fake_now.load();
}

inline paired_host entry(const std::string &uuid, int64_t add_time, int64_t duration,
			 uint32_t player = 0, const std::string &name = "device")
{
	paired_host e = {};
	snprintf(e.uuid, sizeof(e.uuid), "%s", uuid.c_str());
	snprintf(e.name, sizeof(e.name), "%s", name.c_str());
	e.add_time = add_time;
	e.duration = duration;
	e.membership = duration < 0 ? 2 : 1;
	e.player = player;
	return e;
}

inline bool add(paired_host e, bool save = false)
{
	return paired_host_add(&e, save);
}

// An empty table on the test clock, its paired.ini in a private folder.
class TableTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/tolva-pairing-XXXXXX";
		dir = mkdtemp(tmpl);
		ini = (dir / "paired.ini").string();
		paired_hosts_reset();
		paired_hosts_set_clock(fake_clock);
		fake_now = t0;
		session_clear_all();
	}
	void TearDown() override
	{
		paired_hosts_reset();
		paired_hosts_set_clock(nullptr);
		session_clear_all();
		std::filesystem::remove_all(dir);
	}
	std::filesystem::path dir;
	std::string ini;
};

} // namespace pairing_fixture
