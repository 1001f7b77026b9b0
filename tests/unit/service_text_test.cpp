// What the service client makes of text: the executable names the service
// may give, the uploaded log's body, the nonce.
#include "game_list.h"
#include "paired_hosts.h"
#include "service_client.h"

#include <gtest/gtest.h>
#include <obs-data.h>

#include <string>

namespace {

TEST(ServiceText, ExecutableNamesFromTheServiceArePlainFileNames)
{
	struct Case {
		const char *names;
		bool valid;
	} cases[] = {
		{"x.exe", true},
		{"a.exe;b.exe", true},
		{"game launcher.exe", true},
		{"", false},
		{"a.exe;", false},
		{";a.exe", false},
		{"a.exe;;b.exe", false},
		{"C:\\Windows\\explorer.exe", false},
		{"bin/x.exe", false},
		{"a.exe;../b.exe", false},
		{"..", false},
		{".", false},
		{"a.exe;\\\\server\\x.exe", false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(service_exe_names_valid(c.names), c.valid) << c.names;
}

std::string sys_of(const std::string &body)
{
	obs_data_t *json = obs_data_create_from_json(body.c_str());
	EXPECT_NE(json, nullptr) << body.substr(0, 200);
	std::string sys = json ? obs_data_get_string(json, "sys") : "<not JSON>";
	obs_data_release(json);
	return sys;
}

// A long log is cut to its most recent part before it is escaped: the body
// stays within 4095 bytes and is whole JSON, whatever sits at the cut.
TEST(ServiceText, LogBodyKeepsTheLatestTextAndStaysWholeJson)
{
	paired_hosts_reset();
	const char *fillers[] = {"\"", "\\", "\xc3\xa9", "\xe2\x82\xac", "\x01", "ab\n"};
	for (const char *filler : fillers) {
		std::string log;
		while (log.size() < 9000)
			log += filler;
		log += "LAST";
		std::string body = host_status_body(log.c_str(), nullptr);
		EXPECT_LE(body.size(), 4095u) << filler;
		EXPECT_GT(body.size(), 4000u) << filler;
		std::string sys = sys_of(body);
		ASSERT_GE(log.size(), sys.size());
		EXPECT_EQ(log.compare(log.size() - sys.size(), sys.size(), sys), 0) << filler;
	}
	EXPECT_EQ(sys_of(host_status_body("short", nullptr)), "short");
	EXPECT_EQ(host_status_body("", nullptr), "{\"sys\":\"\"}");
	// Invalid UTF-8 is replaced, so the JSON still reads.
	EXPECT_FALSE(sys_of(host_status_body("bad \xff byte", nullptr)).empty());
}

TEST(ServiceText, LogBodyHidesSecrets)
{
	paired_hosts_reset();
	match_code_set("9876");
	paired_host e = {};
	snprintf(e.uuid, sizeof e.uuid, "device-id-1");
	snprintf(e.name, sizeof e.name, "service-token-1");
	e.add_time = paired_hosts_now();
	e.duration = 60;
	paired_host_add(&e, false);
	paired_host p = {};
	snprintf(p.uuid, sizeof p.uuid, "device-id-2");
	snprintf(p.name, sizeof p.name, "Living room");
	p.duration = -1;
	paired_host_add(&p, false);
	std::string sys = sys_of(host_status_body(
		"code 9876 ids device-id-1 device-id-2 token service-token-1 caller tok-xyz "
		"name Living room",
		"tok-xyz"));
	EXPECT_EQ(sys, "code <redacted> ids <redacted> <redacted> token <redacted> caller "
		       "<redacted> name Living room");
	paired_hosts_reset();
}

TEST(ServiceText, NonceIsADecimalProductOfTwo15BitNumbers)
{
	for (int i = 0; i < 200; i++) {
		char nonce[16];
		host_request_nonce(nonce);
		std::string s = nonce;
		ASSERT_FALSE(s.empty());
		ASSERT_EQ(s.find_first_not_of("0123456789"), std::string::npos) << s;
		EXPECT_LE(std::stoll(s), 32767LL * 32767LL);
		EXPECT_TRUE(s == "0" || s[0] != '0') << s;
	}
}

} // namespace
