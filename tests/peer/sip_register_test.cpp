/* The SIP client against a real kamailio registrar: the un-REGISTER and the
 * REGISTER with digest authentication, failures that end a run, the runner
 * starting the next run, and a registrar that goes away and comes back. */
#include "missing_environment.h"
#include "routed_namespace.h"
#include "kamailio_process.h"
#include "sip_runner_thread.h"
#include "log_capture.h"
#include "test_wait.h"

#include "plugin_settings.h"
#include "ssc/sofia_thread.h"
#include "ssc/ssc_sip.h"
#include "ssc/tunnel_socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>

namespace {

const char *const password = "kam-test-pw";

class SipRegister : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		setenv("SU_DEBUG", "0", 1);
		tunnel_init();
	}
	void SetUp() override { ASSERT_TRUE(kamailio.start()); }

	// Returns the index of the first captured log line that contains `text`, or SIZE_MAX when none
	// does; a missing line then compares greater than any found one, so an EXPECT_LT on positions
	// fails when its left-hand line was never logged.
	size_t position(const std::string &text)
	{
		auto lines = log.snapshot();
		for (size_t i = 0; i < lines.size(); i++)
			if (lines[i].find(text) != std::string::npos)
				return i;
		return SIZE_MAX;
	}

	/* A TCP connection from `from` to the contact the host registered,
	 * as a peer that bypasses the SIP server; -1 on failure. */
	int connect_to_contact(const char *from, int *port)
	{
		std::string dump = kamailio.ul_dump();
		size_t at = dump.find("Address: sip:127.0.0.1:");
		if (at == std::string::npos)
			return -1;
		*port = atoi(dump.c_str() + at + strlen("Address: sip:127.0.0.1:"));
		int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		struct sockaddr_in a;
		memset(&a, 0, sizeof(a));
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = inet_addr(from);
		if (bind(fd, (struct sockaddr *)&a, sizeof(a)) != 0)
			return close(fd), -1;
		// The same sockaddr is reused for the destination: the contact port on 127.0.0.1.
		a.sin_port = htons(*port);
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (connect(fd, (struct sockaddr *)&a, sizeof(a)) != 0)
			return close(fd), -1;
		return fd;
	}

	// Each test gets a new fixture, so each test gets its own registrar object and its own log
	// capture.
	kamailio_process kamailio{password};
	log_capture log;
};

} // namespace

TOLVA_ROUTED_NAMESPACE();

TEST_F(SipRegister, UnregistersThenRegistersWithDigest)
{
	// Reset before the runner starts, so the later expectation of 1 counts only this test's runs.
	sip_client_restarted = 0;
	{
		sip_runner runner("sip:host1@127.0.0.1", password, 1);
		ASSERT_TRUE(eventually([&] { return kamailio.has_aor("host1"); }, 30)) << log.all();
		EXPECT_TRUE(log.wait_for("succesfully registered"));
		EXPECT_NE(kamailio.ul_dump().find("Expires: 1"), std::string::npos);
		// The registration check's answer (this registrar gives it itself).
		EXPECT_TRUE(log.wait_for("sofia outbound("));
		// The inner block makes the runner's destructor join its thread before the log positions
		// below are read.
		sip_runner::quit();
		EXPECT_TRUE(eventually([&] { return runner.finished(); }));
	}
	size_t unregister = position("un-REGISTER sip:host1@127.0.0.1");
	size_t reg = position("REGISTER sip:host1@127.0.0.1 - registering address to network");
	size_t ok = position("UA: REGISTER: 200");
	EXPECT_LT(unregister, reg);
	EXPECT_LT(reg, ok);
	// The retry line is expected exactly once in a run that succeeds: only when it is first
	// scheduled.
	EXPECT_EQ(log.count("retry register after 5s"), 1u) << "only the first scheduling";
	EXPECT_EQ(sip_client_restarted, 1);
	EXPECT_FALSE(log.has(password)) << "the password never reaches the log";
	// The stack's check that the registrar routes requests back to the
	// contact fails here while the registration stands: debug output only.
	EXPECT_EQ(log.count_not_at(LOG_DEBUG, "outbound("), 0u) << log.all();
}

TEST_F(SipRegister, TwoFailuresEndTheRunAndTheRunnerStartsANewOne)
{
	// Two runs against an address that is answered 503.
	sip_runner runner("sip:busy1@127.0.0.1", password, 2);
	ASSERT_TRUE(eventually([&] { return runner.finished(); }, 60)) << log.all();
	EXPECT_EQ(log.count("ssc_init"), 2u);
	// 4 is 2 runs times 2 failed REGISTERs, the two failures that end each run.
	EXPECT_EQ(log.count("UA: REGISTER: 503"), 4u);
	EXPECT_EQ(log.count("quitting (this can take some time)"), 2u);
	EXPECT_EQ(log.count("un-REGISTER: 503"), 2u) << "each run begins with an un-REGISTER";
}

TEST_F(SipRegister, RefusedCredentialsEndTheRun)
{
	const struct {
		const char *aor;
		const char *password;
		const char *line;
	} cases[] = {
		/* Basic would carry the password in the clear: never answered. */
		{"sip:basic1@127.0.0.1", password, "authentication scheme 'Basic' refused"},
		/* A wrong password is answered once per REGISTER, not again and again. */
		{"sip:host2@127.0.0.1", "wrong-pw", "authenticating REGISTER"},
	};
	// The log is cleared for each case so every count is per case; the runner lives in the loop
	// body, so it is joined before the next case starts.
	for (const auto &c : cases) {
		log.clear();
		sip_runner runner(c.aor, c.password, 1);
		ASSERT_TRUE(eventually([&] { return runner.finished(); }, 60)) << c.aor << log.all();
		EXPECT_TRUE(log.has(c.line)) << c.aor;
		EXPECT_EQ(log.count("quitting (this can take some time)"), 1u) << c.aor;
		EXPECT_LE(log.count("UA: REGISTER: 401"), 6u) << c.aor;
		// host2 is the address of the wrong-password case; neither case may leave it registered.
		EXPECT_FALSE(kamailio.has_aor("host2"));
	}
}

TEST_F(SipRegister, RegistersAgainWhenTheRegistrarComesBack)
{
	// Four runs leave the runner runs to spare when the registrar goes away.
	sip_runner runner("sip:host3@127.0.0.1", password, 4);
	ASSERT_TRUE(eventually([&] { return kamailio.has_aor("host3"); }, 30)) << log.all();
	kamailio.stop();
	// The restarted registrar holds no record, so a later host3 entry can only come from a new
	// REGISTER; up to 90 s are allowed for it.
	ASSERT_TRUE(kamailio.start());
	EXPECT_FALSE(kamailio.has_aor("host3"));
	EXPECT_TRUE(eventually([&] { return kamailio.has_aor("host3"); }, 90)) << log.all();
}

TEST_F(SipRegister, RegistersAgainAfterACutConnection)
{
	sip_runner runner("sip:host5@127.0.0.1", password, 4);
	// Waiting for exactly one success here makes a count of two or more below proof of a second
	// registration.
	ASSERT_TRUE(eventually([&] { return log.count("succesfully registered") == 1; }, 30))
		<< log.all();
	/* Both ends of the TCP connection to the registrar are destroyed. */
	const char *argv[] = {"ss", "-K", "dst", "127.0.0.1", "(", "dport", "=", ":8080", "or",
			      "sport", "=", ":8080", ")", nullptr};
	// A failure to spawn ss or a nonzero exit is reported as a missing environment, not as a
	// failure of the SIP client.
	int status = -1;
	if (!g_spawn_sync(nullptr, (char **)argv, nullptr,
			  (GSpawnFlags)(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
					G_SPAWN_STDERR_TO_DEV_NULL),
			  nullptr, nullptr, nullptr, nullptr, &status, nullptr) ||
	    status != 0)
		TOLVA_MISSING_ENVIRONMENT("ss -K, which destroys sockets (the kernel's socket destroy support)");
	EXPECT_TRUE(eventually([&] { return log.count("succesfully registered") >= 2; }, 60))
		<< log.all();
	EXPECT_TRUE(kamailio.has_aor("host5"));
}

/* A caller the host does not know, with no offer, is refused with a final
 * answer, and the client stays registered. */
TEST_F(SipRegister, UnknownCallerIsRefused)
{
	sip_runner runner("sip:host6@127.0.0.1", password, 1);
	ASSERT_TRUE(eventually([&] { return kamailio.has_aor("host6"); }, 30)) << log.all();
	int port = 0;
	int fd = connect_to_contact("127.0.0.1", &port);
	ASSERT_GE(fd, 0) << kamailio.ul_dump();
	// Content-Length 0 means the INVITE carries no offer.
	std::string invite = "INVITE sip:host6@127.0.0.1:" + std::to_string(port) +
			     ";transport=tcp SIP/2.0\r\n"
			     "Via: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bK-tolva-1\r\n"
			     "Max-Forwards: 70\r\n"
			     "From: <sip:caller@127.0.0.1>;tag=t1\r\n"
			     "To: <sip:host6@127.0.0.1>\r\n"
			     "Call-ID: tolva-call-1@127.0.0.1\r\n"
			     "CSeq: 1 INVITE\r\n"
			     "Contact: <sip:caller@127.0.0.1:5999;transport=tcp>\r\n"
			     "Content-Length: 0\r\n\r\n";
	ASSERT_EQ(send(fd, invite.data(), invite.size(), MSG_NOSIGNAL), (ssize_t)invite.size());
	// A 10 s receive timeout ends the loop when no final answer arrives.
	struct timeval tv = {10, 0};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	std::string answers;
	char buf[4096];
	// Provisional answers such as 100 are collected until a 4xx or 5xx status line appears; recv
	// returning 0 or less (timeout or close) ends the loop.
	while (answers.find("SIP/2.0 4") == std::string::npos &&
	       answers.find("SIP/2.0 5") == std::string::npos) {
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		if (n <= 0)
			break;
		answers.append(buf, n);
	}
	close(fd);
	// No 200 may appear among the answers, even before a refusal.
	EXPECT_EQ(answers.find("SIP/2.0 200"), std::string::npos) << answers;
	EXPECT_TRUE(answers.find("SIP/2.0 4") != std::string::npos ||
		    answers.find("SIP/2.0 5") != std::string::npos)
		<< answers;
	EXPECT_TRUE(kamailio.has_aor("host6"));
}

/* A REFER straight from another address (not the SIP server) never makes
 * the host call out. */
TEST_F(SipRegister, StrangersReferIsIgnored)
{
	sip_runner runner("sip:host7@127.0.0.1", password, 1);
	ASSERT_TRUE(eventually([&] { return kamailio.has_aor("host7"); }, 30)) << log.all();
	int port = 0;
	int fd = connect_to_contact("127.0.0.2", &port);
	ASSERT_GE(fd, 0) << kamailio.ul_dump();
	std::string refer = "REFER sip:host7@127.0.0.1:" + std::to_string(port) +
			    ";transport=tcp SIP/2.0\r\n"
			    "Via: SIP/2.0/TCP 127.0.0.2:5999;branch=z9hG4bK-tolva-7\r\n"
			    "Max-Forwards: 70\r\n"
			    "From: <sip:stranger@127.0.0.2>;tag=t7\r\n"
			    "To: <sip:host7@127.0.0.1>\r\n"
			    "Call-ID: tolva-refer-7@127.0.0.2\r\n"
			    "CSeq: 1 REFER\r\n"
			    "Contact: <sip:stranger@127.0.0.2:5999;transport=tcp>\r\n"
			    "Refer-To: <sip:victim@127.0.0.1:9>\r\n"
			    "Content-Length: 0\r\n\r\n";
	ASSERT_EQ(send(fd, refer.data(), refer.size(), MSG_NOSIGNAL), (ssize_t)refer.size());
	EXPECT_TRUE(eventually([&] { return log.has("REFER ignored"); }, 10)) << log.all();
	close(fd);
	// "refer to" would be logged if the host acted on the Refer-To target.
	EXPECT_FALSE(log.has("refer to"));
	EXPECT_TRUE(kamailio.has_aor("host7"));
}

TEST_F(SipRegister, ThreeRunsInOneProcess)
{
	// For each run: wait for its registration, quit it, and wait until su_deinit has been logged
	// once more before the next run registers; e.g. run 2 needs 2 successes and then 2 su_deinit
	// lines.
	sip_runner runner("sip:host4@127.0.0.1", password, 3);
	for (int run = 1; run <= 3; run++) {
		ASSERT_TRUE(eventually([&] { return log.count("succesfully registered") == (size_t)run; }, 30))
			<< run << log.all();
		sip_runner::quit();
		ASSERT_TRUE(eventually([&] { return log.count("su_deinit") == (size_t)run; }))
			<< run;
	}
	// After the third quit no runs are left, so the runner thread ends.
	EXPECT_TRUE(eventually([&] { return runner.finished(); }));
}
