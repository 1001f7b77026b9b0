// The service client against the stand-in service over verified TLS: what
// goes on the wire, which replies change the paired table, retries, the log
// report and what reaches the log.
#include "service_stub.h"

#include "../unit/process_counts.h"
#include "../unit/test_wait.h"
#include "client_session.h"
#include "host_log.h"
#include "md5.h"
#include "paired_hosts.h"
#include "service_client.h"

#include <gtest/gtest.h>
#include <obs-module.h>


#include <atomic>
#include <fstream>
#include <memory>

namespace {

ServiceStub *stub;
std::atomic<int> callbacks{0};

bool count_done(void *)
{
	callbacks++;
	return true;
}

std::string host_log()
{
	std::string text(tolva_host_syslog(nullptr, 0), '\0');
	text.resize(tolva_host_syslog(text.data(), text.size() + 1));
	return text;
}

std::string md5_of(const std::string &text)
{
	char out[33];
	md5_hex(text.data(), text.size(), out);
	return out;
}

paired_host timed(const std::string &uuid, const std::string &token, int64_t duration,
		  uint32_t player = 0)
{
	paired_host e = {};
	snprintf(e.uuid, sizeof e.uuid, "%s", uuid.c_str());
	snprintf(e.name, sizeof e.name, "%s", token.c_str());
	e.add_time = paired_hosts_now();
	e.duration = duration;
	e.membership = 1;
	e.player = player;
	return e;
}

// Releases the received requests at the end of a test.
struct Received {
	std::vector<obs_data_t *> items;
	Received() : items(stub->received()) {}
	~Received()
	{
		for (obs_data_t *d : items)
			obs_data_release(d);
	}
	size_t size() const { return items.size(); }
	obs_data_t *operator[](size_t i) const { return items[i]; }
	std::string query(size_t i, const char *name) const
	{
		obs_data_t *q = obs_data_get_obj(items[i], "query");
		std::string v = q && obs_data_has_user_value(q, name) ? obs_data_get_string(q, name)
									: "<absent>";
		obs_data_release(q);
		return v;
	}
	std::string header(size_t i, const char *name) const
	{
		obs_data_t *h = obs_data_get_obj(items[i], "headers");
		std::string v = h ? obs_data_get_string(h, name) : "";
		obs_data_release(h);
		return v;
	}
	std::string str(size_t i, const char *key) const
	{
		return obs_data_get_string(items[i], key);
	}
};

class ServiceClient : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		host_log_capture_start();
		stub = new ServiceStub;
		if (!stub->start()) {
			skip_reason = stub->why();
			skip_only = stub->unconfigured();
			delete stub;
			stub = nullptr;
		}
	}
	static void TearDownTestSuite()
	{
		delete stub;
		stub = nullptr;
	}
	void SetUp() override
	{
		if (!stub && skip_only)
			GTEST_SKIP() << skip_reason;
		if (!stub)
			FAIL() << "the stand-in service did not start: " << skip_reason;
		// No request thread of an earlier test runs into this one.
		service_client_stop();
		service_client_resume();
		threads_at_start = proc_entries("/proc/self/task");
		paired_hosts_reset();
		session_clear_all();
		host_reboot_request_clear();
		callbacks = 0;
	}
	void TearDown() override { paired_hosts_reset(); }

	// Waits for n callbacks.
	static bool called(int n) { return eventually([n] { return callbacks.load() >= n; }); }
	// Waits until every request thread this test started has ended: all it
	// was going to send has been received, all it was going to change is
	// changed.
	bool requests_ended() const
	{
		return eventually([this] { return proc_entries("/proc/self/task") <= threads_at_start; });
	}

	size_t threads_at_start = 0;

	static inline std::string skip_reason;
	static inline bool skip_only = false;
};

TEST_F(ServiceClient, CheckSendsTimedTokensLaterEntryFirst)
{
	stub->plan("{}");
	paired_host first = timed("u-first", "tok-first", 600);
	paired_host_add(&first, false);
	paired_host permanent = timed("u-perm", "perm-device", -1);
	paired_host_add(&permanent, false);
	paired_host guest = timed("u-guest", "tok-guest", 600, 1);
	paired_host_add(&guest, false);
	paired_host second = timed("u-second", "tok-second", 600);
	paired_host_add(&second, false);

	host_checker(nullptr, nullptr, count_done, nullptr);
	ASSERT_TRUE(called(1));
	Received r;
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r.str(0, "method"), "GET");
	EXPECT_EQ(r.str(0, "path"), "/api/sharing/check/");
	EXPECT_EQ(r.query(0, "tokens"), "tok-second|tok-first");
	std::string nonce = r.query(0, "nonce");
	EXPECT_FALSE(nonce.empty());
	EXPECT_EQ(nonce.find_first_not_of("0123456789"), std::string::npos) << nonce;
	EXPECT_LE(std::stoll(nonce), 32767LL * 32767LL);
	EXPECT_EQ(r.header(0, "user-agent"), "brivak");
}

TEST_F(ServiceClient, CheckWithoutTokensSendsNothing)
{
	stub->plan("{}");
	EXPECT_FALSE(host_checker(nullptr, nullptr, count_done, nullptr));
	ASSERT_TRUE(requests_ended());
	EXPECT_EQ(callbacks.load(), 0);
	EXPECT_EQ(stub->received_count(), 0u);
}

// A caller's identities become a token the service may vouch for; only a
// reply with the request's nonce, "success" and an expire_in of 0 or more
// adds the caller as a time-limited paired host.
TEST_F(ServiceClient, ReplyDecidesWhetherTheCallerIsAdded)
{
	struct Case {
		const char *name;
		const char *answer; // with TOKEN for the caller's token
		bool added;
		int64_t duration;
	};
	const Case cases[] = {
		{"vouched", R"({"reply": {"tokens": [{"token": "TOKEN", "expire_in": 120, "membership": 3}]}})",
		 true, 120},
		{"expire_in 0", R"({"reply": {"tokens": [{"token": "TOKEN", "expire_in": 0, "membership": 3}]}})",
		 true, 0},
		{"wrong nonce", R"({"nonce": "1", "reply": {"tokens": [{"token": "TOKEN", "expire_in": 120}]}})",
		 false, 0},
		{"no success", R"({"reply": {"result": "fail", "tokens": [{"token": "TOKEN", "expire_in": 120}]}})",
		 false, 0},
		{"expire_in -1", R"({"reply": {"tokens": [{"token": "TOKEN", "expire_in": -1}]}})", false, 0},
		{"other token", R"({"reply": {"tokens": [{"token": "else", "expire_in": 120}]}})", false, 0},
		{"status 503", R"({"status": 503, "reply": {"tokens": [{"token": "TOKEN", "expire_in": 120}]}})",
		 false, 0},
		{"not JSON", R"({"raw": "<html>TOKEN</html>"})", false, 0},
	};
	int n = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		paired_hosts_reset();
		callbacks = 0;
		std::string b = "caller-" + std::to_string(n++);
		std::string token = md5_of(std::string("ident-a") + b);
		std::string answer = c.answer;
		if (size_t at = answer.find("TOKEN"); at != std::string::npos)
			answer.replace(at, 5, token);
		stub->plan(R"({"default": )" + answer + "}");
		host_checker("ident-a", b.c_str(), count_done, nullptr);
		ASSERT_TRUE(called(1));
		paired_host found;
		int state = paired_host_find(b.c_str(), &found);
		EXPECT_EQ(state != 0, c.added);
		if (c.added) {
			EXPECT_EQ(found.duration, c.duration);
			EXPECT_STREQ(found.name, token.c_str());
			EXPECT_EQ(found.player, 0u);
		}
	}
}

TEST_F(ServiceClient, WrongNonceLeavesATimedEntryAsItWas)
{
	paired_host e = timed("u-kept", "tok-kept", 600);
	e.add_time -= 100;
	paired_host_add(&e, false);
	stub->plan(R"({"default": {"nonce": "7", "reply": {"tokens": [{"token": "tok-kept", "expire_in": 5}], "reboot_in": 0}}})");
	host_checker(nullptr, nullptr, count_done, nullptr);
	ASSERT_TRUE(called(1));
	paired_host found;
	ASSERT_NE(paired_host_find("u-kept", &found), 0);
	EXPECT_EQ(found.duration, 600);
	EXPECT_EQ(found.add_time, e.add_time);
	ASSERT_TRUE(requests_ended()); // a reboot is ordered after the callback
	EXPECT_FALSE(host_reboot_requested());
}

TEST_F(ServiceClient, RebootInZeroIsRequestedRightAfterTheCallback)
{
	paired_host e = timed("u-r", "tok-r", 600);
	paired_host_add(&e, false);
	stub->plan(R"({"default": {"reply": {"reboot_in": 0}}})");
	host_checker(nullptr, nullptr, count_done, nullptr);
	ASSERT_TRUE(called(1));
	EXPECT_TRUE(eventually([] { return host_reboot_requested(); }));
}

TEST_F(ServiceClient, AFailedReportIsSentOnceMoreAndACheckIsNot)
{
	// A check answered 500: one request, the callback still runs.
	paired_host e = timed("u-c", "tok-c", 600);
	paired_host_add(&e, false);
	stub->plan(R"({"answers": [{"status": 500}]})");
	host_checker(nullptr, nullptr, count_done, nullptr);
	ASSERT_TRUE(called(1));
	ASSERT_TRUE(requests_ended());
	EXPECT_EQ(stub->received_count(), 1u);

	// A report answered 500 and then 200: the same POST twice.
	callbacks = 0;
	stub->plan(R"({"answers": [{"status": 500}]})");
	host_reporter("tok-report", R"({"event":"x"})", count_done, nullptr);
	ASSERT_TRUE(called(1));
	Received r;
	ASSERT_EQ(r.size(), 2u);
	for (size_t i = 0; i < 2; i++) {
		EXPECT_EQ(r.str(i, "method"), "POST");
		EXPECT_EQ(r.str(i, "body"), R"({"event":"x"})");
		EXPECT_EQ(r.header(i, "content-type"), "application/json");
		EXPECT_EQ(r.header(i, "content-length"), "13");
		EXPECT_EQ(r.query(i, "version"), "1.6.16");
		EXPECT_EQ(r.query(i, "token"), "tok-report");
	}
	EXPECT_EQ(r.query(0, "nonce"), r.query(1, "nonce"));
	EXPECT_NE(host_log().find("host_checker:repost data on error"), std::string::npos);

	// A report without a body is a GET.
	callbacks = 0;
	stub->plan("{}");
	host_reporter("tok-report", nullptr, count_done, nullptr);
	ASSERT_TRUE(called(1));
	Received g;
	ASSERT_EQ(g.size(), 1u);
	EXPECT_EQ(g.str(0, "method"), "GET");
}

TEST_F(ServiceClient, UrlUnsafeTokensArriveIntactAndNeverReachTheLog)
{
	const std::string token = "a&b=c d+e%2F/?#|\xc3\xa9;x";
	paired_host e = timed("u-unsafe", token, 600);
	paired_host_add(&e, false);
	stub->plan(R"({"default": {"status": 500}})");
	host_reporter(token.c_str(), "{}", count_done, nullptr);
	host_checker(nullptr, nullptr, count_done, nullptr);
	ASSERT_TRUE(called(2));
	Received r;
	ASSERT_EQ(r.size(), 3u); // the report twice, the check once
	for (size_t i = 0; i < r.size(); i++) {
		bool check = r.query(i, "tokens") != "<absent>";
		EXPECT_EQ(r.query(i, check ? "tokens" : "token"), token);
		EXPECT_EQ(r.query(i, "nonce").find_first_not_of("0123456789"), std::string::npos);
	}
	std::string log = host_log();
	EXPECT_NE(log.find("host_checker:http get of URL"), std::string::npos);
	EXPECT_EQ(log.find("a&b=c"), std::string::npos);
	EXPECT_EQ(log.find("a%26b"), std::string::npos);
	EXPECT_NE(log.find("token=***&nonce="), std::string::npos);
	EXPECT_NE(log.find("tokens=***&nonce="), std::string::npos);
}

// The first check with identities sends the host's log once, with the
// secrets the host knows replaced; later checks do not send it again.
TEST_F(ServiceClient, HostStatusIsSentOnceAndRedacted)
{
	host_status_reset_for_test();
	match_code_set("match-4321");
	paired_host known = timed("paired-uuid-77", "timed-token-88", 600);
	paired_host_add(&known, false);
	std::string caller_token = md5_of("ident-a" + std::string("ident-b"));
	blog(LOG_INFO, "status line: code match-4321, device paired-uuid-77, token timed-token-88, "
		       "caller %s, quote \" and tab \t end",
	     caller_token.c_str());
	stub->plan("{}");
	host_checker("ident-a", "ident-b", count_done, nullptr);
	host_checker("ident-a", "ident-b", count_done, nullptr);
	ASSERT_TRUE(called(2));
	ASSERT_TRUE(requests_ended());
	Received r;
	ASSERT_EQ(r.size(), 3u);
	int status_reports = 0;
	for (size_t i = 0; i < r.size(); i++) {
		if (r.str(i, "method") != "POST")
			continue;
		status_reports++;
		EXPECT_EQ(r.query(i, "token"), caller_token);
		std::string body = r.str(i, "body");
		EXPECT_LE(body.size(), 4095u);
		obs_data_t *json = obs_data_create_from_json(body.c_str());
		ASSERT_NE(json, nullptr) << body;
		std::string sys = obs_data_get_string(json, "sys");
		obs_data_release(json);
		EXPECT_NE(sys.find("status line: code <redacted>, device <redacted>, token "
				   "<redacted>, caller <redacted>, quote \" and tab \t end"),
			  std::string::npos)
			<< sys;
		for (const char *secret : {"match-4321", "paired-uuid-77", "timed-token-88"})
			EXPECT_EQ(body.find(secret), std::string::npos) << secret;
		EXPECT_EQ(body.find(caller_token), std::string::npos);
	}
	EXPECT_EQ(status_reports, 1);
	match_code_clear();
}

TEST_F(ServiceClient, GameReportRunsInTheCallersThread)
{
	stub->plan("{}");
	game_reporter(R"({"icon_hashes":"a||c"})");
	Received r; // no waiting: the report is done when the call returns
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r.str(0, "method"), "POST");
	EXPECT_EQ(r.str(0, "path"), "/api/gamedb/");
	EXPECT_EQ(r.str(0, "raw_query").rfind("nonce=", 0), 0u);
	EXPECT_EQ(r.str(0, "body"), R"({"icon_hashes":"a||c"})");
}

// A service that never answers: each check ends at its time-out, counts as
// a refusal (the caller is not added, however the reply would have read),
// and its thread and sockets go with it.
TEST_F(ServiceClient, AHangingServiceCostsNothingAfterTheTimeOut)
{
	const struct {
		const char *name;
		bool frozen; // the stub stopped: not even TLS is answered
	} cases[] = {
		{"the request is never answered", false},
		{"the TLS handshake is never answered", true},
	};
	// The first check makes what libcurl keeps for the process.
	stub->plan("{}");
	host_checker("warm", "up", count_done, nullptr);
	ASSERT_TRUE(called(1));
	int round = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		callbacks = 0;
		std::string release = "hang-release" + std::to_string(++round);
		std::string token = md5_of("ident-a" + std::string("hung-caller"));
		stub->plan(R"({"default": {"hold": ")" + release + R"(", "reply": {"tokens": [{"token": ")" +
			   token + R"(", "expire_in": 600}]}}})");
		// The threads of earlier checks have ended.
		ASSERT_TRUE(requests_ended());
		size_t threads = proc_entries("/proc/self/task"), fds = proc_entries("/proc/self/fd");
		if (c.frozen)
			stub->freeze();
		const int n = 4;
		for (int i = 0; i < n; i++)
			ASSERT_TRUE(host_checker("ident-a", "hung-caller", count_done, nullptr));
		ASSERT_TRUE(called(n)) << callbacks.load();
		EXPECT_EQ(paired_host_find("hung-caller", nullptr), 0);
		EXPECT_TRUE(eventually([&] {
			return proc_entries("/proc/self/task") <= threads && proc_entries("/proc/self/fd") <= fds;
		})) << proc_entries("/proc/self/task") << " threads (" << threads << " before), "
		    << proc_entries("/proc/self/fd") << " descriptors (" << fds << " before)";
		std::ofstream(stub->root() / release);
		if (c.frozen)
			stub->thaw();
	}
	EXPECT_NE(host_log().find("Operation timed out after"), std::string::npos);
	EXPECT_NE(host_log().find("SSL connection timeout"), std::string::npos);
}

// An answer longer than the client takes is refused as it arrives: the
// caller is not added and the host's memory does not follow the answer.
TEST_F(ServiceClient, ALongAnswerIsRefusedWithoutItsMemory)
{
	const struct {
		const char *name;
		long long pad;
		bool unsized;
		bool added;
	} cases[] = {
		{"half a MiB", 512 << 10, false, true},
		{"400 MB, announced", 400LL << 20, false, false},
		{"400 MB, not announced", 400LL << 20, true, false},
	};
	int n = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		paired_hosts_reset();
		callbacks = 0;
		std::string b = "long-" + std::to_string(n++);
		std::string token = md5_of("ident-a" + b);
		stub->plan(R"({"default": {"pad": )" + std::to_string(c.pad) +
			   (c.unsized ? R"(, "unsized": true)" : "") +
			   R"(, "reply": {"tokens": [{"token": ")" + token +
			   R"(", "expire_in": 600}]}}})");
		long before = proc_resident_kib();
		host_checker("ident-a", b.c_str(), count_done, nullptr);
		ASSERT_TRUE(called(1));
		EXPECT_EQ(paired_host_find(b.c_str(), nullptr) != 0, c.added);
		EXPECT_LT(proc_resident_kib() - before, 16 << 10);
	}
	EXPECT_NE(host_log().find("the reply is longer than 1 MiB"), std::string::npos);
}

// Checks run in threads of their own, a bounded number at once: the one
// beyond is refused at once (its callback never runs), and once the others
// have ended checks start again.
TEST_F(ServiceClient, ChecksBeyondTheLimitInFlightAreRefusedAtOnce)
{
	stub->plan(R"({"default": {"hold": "cap-release"}})");
	const int limit = 8;
	for (int i = 0; i < limit; i++)
		ASSERT_TRUE(host_checker("ident-a", "capped", count_done, nullptr)) << i;
	EXPECT_FALSE(host_checker("ident-a", "capped", count_done, nullptr));
	EXPECT_TRUE(eventually([] { return stub->received_count() >= (size_t)limit; }));
	EXPECT_EQ(callbacks.load(), 0);
	std::ofstream(stub->root() / "cap-release");
	ASSERT_TRUE(called(limit));
	stub->plan("{}");
	callbacks = 0;
	EXPECT_TRUE(eventually([] {
		if (!host_checker("ident-a", "capped", count_done, nullptr))
			return false;
		return called(1);
	}));
}

} // namespace
