/* The SIP runner's choice of the local address, the contact and the ICE
 * environment on hosts made inside network namespaces (needs root), and a
 * host with loopback only registering with a registrar on loopback. */
#include "kamailio_process.h"
#include "log_capture.h"
#include "sip_runner_thread.h"
#include "test_wait.h"

#include "plugin_settings.h"
#include "ssc/sofia_thread.h"
#include "ssc/tunnel_socket.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

// Each SetUp moves the process into a new network namespace that holds only loopback, so every
// test starts without the links, addresses and routes of the one before.
class RunnerHost : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "needs root: " << strerror(errno);
		// Loopback starts down in a new namespace, and the loopback-only tests resolve and route
		// through it.
		ASSERT_EQ(run("ip link set lo up"), 0);
		tunnel_init();
		// Zeroing leaves every field not set below empty, including local_ip, which the first case
		// relies on.
		memset(&settings, 0, sizeof(settings));
		settings.sip_host = "sip.example.invalid";
		settings.stun_host = "localhost";
		settings.stun_fallback_address = "192.0.2.1";
		strcpy(settings.sip_password, "pw");
	}

	// The result is system()'s wait status, so it is 0 only when the shell command exits with 0.
	int run(const std::string &command) { return system((command + " >/dev/null 2>&1").c_str()); }

	// v1 is brought up so that the veth pair has carrier on v0. nodad makes the IPv6 address
	// usable at once rather than tentative. The default routes are added last, because each
	// gateway must already be reachable on v0's prefix.
	void add_link(bool ipv4, bool ipv6)
	{
		ASSERT_EQ(run("ip link add v0 type veth peer name v1"), 0);
		ASSERT_EQ(run("ip link set v1 up"), 0);
		if (ipv4) {
			ASSERT_EQ(run("ip addr add 192.0.2.10/24 dev v0"), 0);
			ASSERT_EQ(run("ip addr add 192.0.2.11/24 dev v0"), 0);
		}
		if (ipv6)
			ASSERT_EQ(run("ip -6 addr add 2001:db8::10/64 dev v0 nodad"), 0);
		ASSERT_EQ(run("ip link set v0 up"), 0);
		if (ipv4)
			ASSERT_EQ(run("ip route add default via 192.0.2.1"), 0);
		if (ipv6)
			ASSERT_EQ(run("ip -6 route add default via 2001:db8::1"), 0);
	}

	// A missing variable becomes "(unset)", so absence can be compared like any value.
	std::string env(const char *name)
	{
		const char *value = getenv(name);
		return value ? value : "(unset)";
	}

	plugin_settings settings;
	log_capture log;
};

} // namespace

TEST_F(RunnerHost, AddressReachesContactAndEnvironment)
{
	add_link(true, true);
	// The cases share one namespace, one settings object and the process environment, in order.
	// The last case repeats the first, so NICE_USE_IPV6 must be unset again after the forced IPv6
	// case set it to "1".
	const struct {
		const char *local_ip;
		const char *contact;
		const char *nice_local_ip;
		const char *nice_ipv6;
		bool forced;
	} cases[] = {
		{"", "sip:192.0.2.10:*;transport=tcp", "192.0.2.10", "(unset)", false},
		/* Another machine's address is ignored. */
		{"192.0.2.99", "sip:192.0.2.10:*;transport=tcp", "192.0.2.10", "(unset)", false},
		/* This host's second address is used everywhere. */
		{"192.0.2.11", "sip:192.0.2.11:*;transport=tcp", "192.0.2.11", "(unset)", true},
		/* A forced IPv6 address takes the ICE library to IPv6 with it. */
		{"2001:db8::10", "sip:[2001:db8::10]:*;transport=tcp", "2001:db8::10", "1", true},
		{"", "sip:192.0.2.10:*;transport=tcp", "192.0.2.10", "(unset)", false},
	};
	for (const auto &c : cases) {
		log.clear();
		// Copying the empty string clears the address left by the previous case.
		strcpy(settings.local_ip, c.local_ip);
		struct sofia_run run;
		ASSERT_EQ(sofia_run_prepare(&run, &settings, "sip:host@sip.example.invalid"), 0);
		EXPECT_STREQ(run.argv[6], c.contact) << c.local_ip;
		EXPECT_EQ(env("NICE_USE_LOCAL_IP"), c.nice_local_ip) << c.local_ip;
		EXPECT_EQ(env("NICE_USE_IPV6"), c.nice_ipv6) << c.local_ip;
		EXPECT_EQ(log.has("forced_local_ip"), c.forced) << c.local_ip;
		// argv[8] carries settings.stun_fallback_address whatever local address is chosen.
		EXPECT_STREQ(run.argv[8], "192.0.2.1");
		sofia_run_release(&run);
	}
}

TEST_F(RunnerHost, IPv6OnlyHostWritesItsAddressInBrackets)
{
	add_link(false, true);
	struct sofia_run run;
	ASSERT_EQ(sofia_run_prepare(&run, &settings, "sip:host@sip.example.invalid"), 0);
	EXPECT_STREQ(run.argv[6], "sip:[2001:db8::10]:*;transport=tcp");
	EXPECT_EQ(env("NICE_USE_IPV6"), "1");
	EXPECT_EQ(env("NICE_USE_LOCAL_IP"), "2001:db8::10");
	// argv[10] is the registrar URI built from sip_host, on port 8080 over TCP.
	EXPECT_STREQ(run.argv[10], "sip:sip.example.invalid:8080;transport=tcp");
	sofia_run_release(&run);
}

TEST_F(RunnerHost, NoAddressMeansNoRun)
{
	// No link is added, so there is no address other than loopback and sip_host does not resolve;
	// preparing fails with -1.
	struct sofia_run run;
	EXPECT_EQ(sofia_run_prepare(&run, &settings, "sip:host@sip.example.invalid"), -1);
	EXPECT_TRUE(log.has("get_local_ip_for no ip found!"));
}

/* Without a route to the outside, the address is the one of the route
 * towards the SIP server; a server nothing routes to still gives no run. */
TEST_F(RunnerHost, LoopbackOnlyHostTakesTheRouteToItsServer)
{
	const struct {
		const char *sip_host;
		const char *contact; // nullptr: no run
	} cases[] = {
		{"127.0.0.1", "sip:127.0.0.1:*;transport=tcp"},
		{"localhost", "sip:127.0.0.1:*;transport=tcp"},
		{"::1", "sip:[::1]:*;transport=tcp"},
		{"192.0.2.1", nullptr},
		{"sip.example.invalid", nullptr},
	};
	for (const auto &c : cases) {
		settings.sip_host = c.sip_host;
		struct sofia_run run;
		int rc = sofia_run_prepare(&run, &settings, "sip:host@127.0.0.1");
		if (!c.contact) {
			EXPECT_EQ(rc, -1) << c.sip_host;
			continue;
		}
		ASSERT_EQ(rc, 0) << c.sip_host;
		EXPECT_STREQ(run.argv[6], c.contact) << c.sip_host;
		sofia_run_release(&run);
	}
}

TEST_F(RunnerHost, LoopbackOnlyHostRegistersWithALocalRegistrar)
{
	// Setting SU_DEBUG to 0 quiets the SIP stack's own logging for this run.
	setenv("SU_DEBUG", "0", 1);
	kamailio_process kamailio("loop-pw");
	ASSERT_TRUE(kamailio.start());
	sip_runner runner("sip:loophost@127.0.0.1", "loop-pw", 1, "");
	// The runner registers by itself. The test polls for up to 30 s until the registrar holds the
	// AOR, and prints the captured log if it never does.
	ASSERT_TRUE(eventually([&] { return kamailio.has_aor("loophost"); }, 30)) << log.all();
	EXPECT_NE(kamailio.ul_dump().find("Address: sip:127.0.0.1:"), std::string::npos);
	EXPECT_FALSE(log.has("get_local_ip_for no ip found!"));
}
