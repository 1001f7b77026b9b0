// The HTTP-style commands driven with request texts: every path, the pairing
// rules, time-limited sessions, the reports they cause and what is logged.
// Every XML reply is checked with xmllint.
#include "http_command.h"
#include "string_helpers.h"
#include "http_session.h"
#include "missing_environment.h"
#include "pairing_fixture.h"
#include "plugin_settings.h"
#include "rtsp_client.h"
#include "secure_mode.h"

#include <gtest/gtest.h>
#include <util/base.h>

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace pairing_fixture;

std::mutex log_mutex;
std::vector<std::string> log_lines;
void capture_log(int, const char *format, va_list args, void *)
{
	// The line is formatted into a 16384-byte buffer, so vsnprintf cuts a longer message short. It
	// is appended under log_mutex because the race in
	// MatchCodeGuessingIsLimitedAndTheCodePairsOnce sends requests from two threads at once.
	char line[16384];
	vsnprintf(line, sizeof(line), format, args);
	std::lock_guard<std::mutex> lock(log_mutex);
	log_lines.push_back(line);
}

// Each entry is a (token, body) pair from record_report, and a null body is stored as "". The
// vector is global, so SetUp clears it before each test, and it is not locked.
std::vector<std::pair<std::string, std::string>> reports;
// It matches the signature http_session_set_reporter takes. The callback argument and its user
// data are ignored, so a test sees only what was reported.
void record_report(const char *token, const char *body, bool (*)(void *), void *)
{
	reports.emplace_back(token, body ? body : "");
}

// Gives the lowercase hex MD5 digest of `text` through GLib and frees GLib's string.
// TimeLimitedSession uses it to predict a guest address: "2p_" + md5("svc-a") + "@" + the SIP
// host.
std::string md5(const std::string &text)
{
	gchar *d = g_compute_checksum_for_string(G_CHECKSUM_MD5, text.c_str(), -1);
	std::string out = d;
	g_free(d);
	return out;
}

class Commands : public TableTest {
protected:
	// TableTest::SetUp runs first because it gives `ini` and `dir`. The match code is set to
	// "4321", which the tests send hex-encoded as `salt`. Reporter and log handler are installed
	// last, so only requests made by the test body are captured.
	void SetUp() override
	{
		TableTest::SetUp();
		ASSERT_TRUE(load_matched_host_from(ini.c_str()));
		match_code_set("4321");
		reports.clear();
		http_session_set_reporter(record_report);
		base_set_log_handler(capture_log, nullptr);
	}
	void TearDown() override
	{
		// The handlers are removed before TableTest::TearDown, so nothing that runs in its
		// teardown lands in the capture globals.
		base_set_log_handler(nullptr, nullptr);
		http_session_set_reporter(nullptr);
		TableTest::TearDown();
	}

	// One request on the session; the reply text ("" for none), checked
	// with xmllint when it is XML.
	std::string request(client_session *s, const std::string &text, int expect_rc = 0)
	{
		// The whole request buffer is zeroed first, so no bytes of a longer earlier request remain
		// after the new text.
		memset(s->request, 0, sizeof(s->request));
		memcpy(s->request, text.data(), text.size());
		s->request_len = (uint32_t)text.size();
		// The default expects 0; PlayerSlotMismatchGetsNoReply passes -1 for a request that must
		// be refused without a reply.
		EXPECT_EQ(http_handle_command(s), expect_rc) << text;
		// The reply lives in reply_heap when that is set and in reply_inline otherwise. It is
		// copied into `reply` before session_reply_release, which ends its use by the session.
		const char *bytes = s->reply_heap ? (const char *)s->reply_heap : s->reply_inline;
		std::string reply(bytes, s->reply_len);
		session_reply_release(s);
		// Only replies that start with '<' count as XML, so an empty reply (unknown path, refused
		// slot) skips xmllint.
		if (!reply.empty() && reply[0] == '<')
			EXPECT_TRUE(well_formed(reply)) << text << " -> " << reply;
		return reply;
	}

	bool well_formed(const std::string &xml)
	{
		// The reply is written to dir/reply.xml and checked with `xmllint --noout`. system returns
		// 0 only when xmllint exits 0, so a machine without xmllint fails every XML check.
		fs::path f = dir / "reply.xml";
		std::ofstream(f) << xml;
		std::string cmd = "xmllint --noout '" + f.string() + "' 2>/dev/null";
		return system(cmd.c_str()) == 0;
	}

	void add(const std::string &uuid, int64_t duration, uint32_t player = 0,
		 const std::string &name = "token")
	{
		// The entry starts at fake_now. A duration of -1 is what the tests use for a permanent
		// member, and 600 for a time-limited one. ASSERT_TRUE here leaves only this helper, not
		// the calling test.
		ASSERT_TRUE(pairing_fixture::add(entry(uuid, fake_now, duration, player, name)));
	}
};

TEST(QueryParsing, Parameters)
{
	struct {
		const char *query, *name;
		bool found;
		const char *value;
	} cases[] = {
		{"uniqueid=abc", "uniqueid", true, "abc"},
		{"a=1&uniqueid=x&uniqueid=y", "uniqueid", true, "y"},
		{"&&uniqueid=v&&", "uniqueid", true, "v"},
		{"uniqueid=", "uniqueid", true, ""},
		{"xuniqueid=abc", "uniqueid", false, ""},
		{"uniqueid", "uniqueid", false, ""},
		{"uniqueidx=1", "uniqueid", false, ""},
		{"appid=a=b", "appid", true, "a=b"},
		{"appid=%41", "appid", true, "%41"},
		{"", "appid", false, ""},
	};
	// From the table: the last occurrence wins, empty `&&` segments are skipped, the key must
	// match whole, a key without '=' is absent, the value is split at its first '=' only, and %41
	// is kept undecoded.
	for (const auto &c : cases) {
		char out[HTTP_PARAM_MAX] = "";
		EXPECT_EQ(query_get_param(c.query, c.name, out), c.found) << c.query;
		if (c.found)
			EXPECT_STREQ(out, c.value) << c.query;
	}
	// A 259-byte value is accepted and a 260-byte one is not. In the third query the too-long
	// second `id` is skipped, so the earlier "ok" is what ends up in `out`.
	std::string longest(259, 'a'), too_long(260, 'b');
	char out[HTTP_PARAM_MAX];
	ASSERT_TRUE(query_get_param(("id=" + longest).c_str(), "id", out));
	EXPECT_EQ(std::string(out), longest);
	EXPECT_FALSE(query_get_param(("id=" + too_long).c_str(), "id", out));
	ASSERT_TRUE(query_get_param(("id=ok&id=" + too_long).c_str(), "id", out));
	EXPECT_STREQ(out, "ok") << "a value that is too long counts as absent";
}

TEST(QueryParsing, PathsAndRedaction)
{
	// The path is the second argument, cut to the given length. It matches when it starts with
	// "/pair", so "/pairing" counts but "/pair" cut to 4 bytes ("/pai") does not.
	EXPECT_TRUE(path_matches("/pair", "/pairing", 8));
	EXPECT_TRUE(path_matches("/pair", "/pair", 5));
	EXPECT_FALSE(path_matches("/pair", "/pai", 4));
	EXPECT_FALSE(path_matches("/pair", "/pair", 4)) << "only the given length counts";

	char out[512];
	// In the log, uniqueid keeps its first four characters plus "***", salt becomes "***" whole,
	// and other parameters are left as they are.
	std::string req = "/pair?uniqueid=0123456789abcdef&devicename=4142&salt=34333231";
	http_request_redact(req.c_str(), req.size(), out, sizeof(out));
	EXPECT_STREQ(out, "/pair?uniqueid=0123***&devicename=4142&salt=***");
	req = "/serverinfo";
	http_request_redact(req.c_str(), req.size(), out, sizeof(out));
	EXPECT_STREQ(out, "/serverinfo");

	// What the log gets of outside text: one line, control bytes escaped.
	struct {
		std::string in, out;
		size_t size;
	} escapes[] = {
		{"/serverinfo\nforged line", "/serverinfo\\nforged line", 512},
		{"a\r\tb\\c\x01\x7f", "a\\r\\tb\\\\c\\x01\\x7f", 512},
		{std::string("nul\0x", 5), "nul\\x00x", 512},
		{"ab\n", "ab", 4}, // an escape that does not fit is left out whole
	};
	for (auto &e : escapes)
		EXPECT_EQ(std::string(str_escape_controls(out, e.size, e.in.data(), e.in.size())), e.out);
}

TEST_F(Commands, ServerinfoBeforeAndAfterPairing)
{
	// The second argument is the player slot. Slot 0 is the one whose pairing and reports these
	// tests check.
	client_session *s = session_alloc("enet", 0);
	std::string before = request(s, "/serverinfo");
	char host[256] = "";
	gethostname(host, sizeof(host) - 1);
	std::smatch m;
	std::regex form("<Root status_code='200' status_message='ok'><hostname>(.*)</hostname>"
			"<ExternalIP>0\\.0\\.0\\.0</ExternalIP><LocalIP>(.+)</LocalIP><uniqueid>.*</uniqueid>"
			"<mac>(.*)</mac><PairStatus>0</PairStatus><appversion>8</appversion>"
			"<state>_SERVER_IDLE</state><Width>1920</Width><Height>1080</Height>"
			"<RefreshRate>60</RefreshRate></Root>");
	ASSERT_TRUE(std::regex_match(before, m, form)) << before;
	EXPECT_EQ(m[1].str(), host);
	if (m[2].str() != "0.0.0.0" && m[2].str() != "127.0.0.1")
		EXPECT_TRUE(std::regex_match(m[3].str(), std::regex("([0-9a-f]{2}-){5}[0-9a-f]{2}")))
			<< m[3].str();

	// The salt matches match code 4321. devicename "4142" becomes the stored name "AB", as checked
	// below.
	std::string paired = request(s, "/pair?uniqueid=dev-1&devicename=4142&salt=" + hex("4321"));
	EXPECT_EQ(paired, "<Root status_code='200' status_message='ok'><paired>1</paired></Root>");
	paired_host e;
	// paired_host_find gives 2 for a paired device here, 1 for a guest entry (see
	// MemberInvitesAnUnpredictableGuest) and 0 when no entry exists.
	ASSERT_EQ(paired_host_find("dev-1", &e), 2);
	EXPECT_STREQ(e.name, "AB");
	EXPECT_NE(read_file(ini).find("uuid=dev-1"), std::string::npos) << "saved at once";

	// A second session, on TCP, shows pairing status follows the uniqueid in the query, not the
	// session that paired.
	client_session *other = session_alloc("tcp", 0);
	EXPECT_NE(request(other, "/serverinfo?uniqueid=dev-1").find("<PairStatus>1</PairStatus>"),
		  std::string::npos);
	EXPECT_NE(request(other, "/serverinfo").find("<PairStatus>0</PairStatus>"), std::string::npos);
}

TEST_F(Commands, PairingNeedsTheCodeAndAnId)
{
	client_session *s = session_alloc("enet", 0);
	const std::string unpaired =
		"<Root status_code='200' status_message='ok'><paired>0</paired></Root>";
	struct {
		std::string request, reply;
	} cases[] = {
		{"/pair?uniqueid=d1&salt=" + hex("1234"), unpaired},
		{"/pair?uniqueid=d1&salt=" + hex("43210"), unpaired},
		{"/pair?uniqueid=d1", unpaired},
		{"/pair?salt=" + hex("4321"), unpaired},
		{"/pair?uniqueid=&salt=" + hex("4321"), unpaired},
		{"/pairing?uniqueid=d2&salt=" + hex("4321"),
		 "<Root status_code='200' status_message='ok'><paired>1</paired></Root>"},
		{"/pair?uniqueid=" + std::string(260, 'z') + "&salt=" + hex("4321"), unpaired},
	};
	for (const auto &c : cases) {
		{
			std::lock_guard<std::mutex> lock(log_mutex);
			log_lines.clear();
		}
		EXPECT_EQ(request(s, c.request), c.reply) << c.request;
		// A failure is logged for the requests that stay unpaired only.
		std::lock_guard<std::mutex> lock(log_mutex);
		size_t failures = std::count(log_lines.begin(), log_lines.end(),
					     "http_handle_command fail to pair");
		EXPECT_EQ(failures, c.reply == unpaired ? 1u : 0u) << c.request;
	}
	// d1 tried a wrong code, a five-digit code and no salt, and none of these stored it. An empty
	// uniqueid stores nothing either.
	EXPECT_EQ(paired_host_find("d1", nullptr), 0);
	EXPECT_EQ(paired_host_find("", nullptr), 0);
	EXPECT_EQ(paired_host_find("d2", nullptr), 2);
}

TEST_F(Commands, EveryPathForStrangersAndMembers)
{
	// member-1 is a permanent member (duration -1), so none of its requests below may produce a
	// report.
	add("member-1", -1);
	const std::string root = "<Root status_code='%d' status_message='%s'>";
	struct {
		const char *request;
		const char *reply;
	} cases[] = {
		{"/applist", "<Root status_code='200' status_message='ok'></Root>"},
		{"/launch?appid=g1", "<Root status_code='404' status_message='fail'><gamesession>-1</gamesession></Root>"},
		{"/launch?uniqueid=member-1", "<Root status_code='404' status_message='fail'><gamesession>-1</gamesession></Root>"},
		{"/launch?uniqueid=member-1&appid=0", "<Root status_code='200' status_message='ok'><gamesession>1</gamesession></Root>"},
		{"/resume", "<Root status_code='200' status_message='ok'><resume>1</resume></Root>"},
		{"/cancel", "<Root status_code='500' status_message='partial fail'></Root>"},
		{"/cancel?uniqueid=member-1", "<Root status_code='200' status_message='ok'></Root>"},
		{"/appasset", "<Root status_code='404' status_message='fail'></Root>"},
		{"/appasset?appid=unknown", "<Root status_code='404' status_message='not found'></Root>"},
		{"/unpair?uniqueid=member-1", "<Root status_code='200' status_message='ok'></Root>"},
		{"/invite", "<Root status_code='401' status_message='fail'><GuestSip></GuestSip><ExpireIn>0</ExpireIn></Root>"},
		{"/nothing?uniqueid=member-1", ""},
		{"", ""},
		{"serverinfo", ""},
	};
	client_session *s = session_alloc("enet", 0);
	// All cases share one session, so the replies for requests without a uniqueid follow whatever
	// the earlier cases left in it. A path outside the known ones, an empty request or one without
	// a leading '/' gets an empty reply.
	for (const auto &c : cases)
		EXPECT_EQ(request(s, c.request), c.reply) << c.request;
	EXPECT_EQ(paired_host_find("member-1", nullptr), 2) << "/unpair leaves the client paired";
	EXPECT_TRUE(reports.empty()) << "members are never reported";
}

// A launch is answered as started only for a game the host has (here none)
// or for the desktop, "0"; an unknown or empty appid is a failed launch, as
// a game whose program is missing. A stranger (no id, or one paired to
// nothing) gets the same refusal for every appid, the desktop's too, and its
// session stays a stranger's: not paired, not a guest's, nothing reported.
TEST_F(Commands, LaunchOfAnAppidTheHostDoesNotKnow)
{
	add("member-l", -1);
	const std::string failed =
		"<Root status_code='404' status_message='fail'><gamesession>-1</gamesession></Root>";
	const std::string started =
		"<Root status_code='200' status_message='ok'><gamesession>1</gamesession></Root>";
	const struct {
		const char *who; // the query's uniqueid part
		const char *appid;
		std::string reply;
	} cases[] = {
		{"uniqueid=member-l&", "unknown-game", failed},
		{"uniqueid=member-l&", "", failed},
		{"uniqueid=member-l&", "00", failed},
		{"uniqueid=member-l&", "0", started},
		{"", "unknown-game", failed},
		{"", "", failed},
		{"", "0", failed},
		{"uniqueid=&", "0", failed},
		{"uniqueid=stranger-l&", "unknown-game", failed},
		{"uniqueid=stranger-l&", "", failed},
		{"uniqueid=stranger-l&", "00", failed},
		{"uniqueid=stranger-l&", "0", failed},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.who) + "appid '" + c.appid + "'");
		// A new session per case, so that whether it is paired reflects only this case's query.
		client_session *s = session_alloc("enet", 0);
		EXPECT_EQ(request(s, std::string("/launch?") + c.who + "appid=" + c.appid), c.reply);
		// Only a query naming the paired member makes the session paired; a stranger's uniqueid or
		// an empty one leaves it unpaired.
		bool member = strstr(c.who, "member-l") != nullptr;
		EXPECT_EQ(s->paired != 0, member);
		EXPECT_FALSE(s->time_limited);
		session_free(s);
	}
	EXPECT_FALSE(is_secure_mode());
	EXPECT_TRUE(reports.empty());
}

TEST_F(Commands, MemberInvitesAnUnpredictableGuest)
{
	add("member-2", -1, 0, "Tablet");
	client_session *s = session_alloc("enet", 0);
	std::regex form("<Root status_code='200' status_message='ok'><GuestSip>(2p_[0-9a-f]{32}@(.*))"
			"</GuestSip><ExpireIn>3600</ExpireIn></Root>");
	std::smatch a, b;
	std::string first = request(s, "/invite?uniqueid=member-2");
	std::string second = request(s, "/invite?uniqueid=member-2");
	ASSERT_TRUE(std::regex_match(first, a, form)) << first;
	ASSERT_TRUE(std::regex_match(second, b, form)) << second;
	EXPECT_EQ(a[2].str(), plugin_settings_get()->sip_host);
	EXPECT_NE(a[1].str(), b[1].str());
	paired_host guest;
	ASSERT_EQ(paired_host_find(a[1].str().c_str(), &guest), 1);
	EXPECT_EQ(guest.player, 1u);
	EXPECT_EQ(guest.duration, 3600);
	EXPECT_EQ(guest.membership, 0u);
	EXPECT_STREQ(guest.name, "Tablet");
	EXPECT_TRUE(paired_host_has_live_guest());
}

TEST_F(Commands, TimeLimitedSession)
{
	TOLVA_NEEDS_SEALED_PROCESSES();
	add("svc-a", 600, 0, "service-token");
	client_session *s = session_alloc("enet", 0);
	// The entry was added at t0 with 600 s, so at t0+100 the session's expiry is t0+600 and 500 s
	// are left.
	fake_now = t0 + 100;
	EXPECT_EQ(request(s, "/launch?uniqueid=svc-a&appid=0"),
		  "<Root status_code='401' status_message='fail'><gamesession>-1</gamesession></Root>");
	EXPECT_EQ(s->expiry, t0 + 600);
	ASSERT_EQ(reports.size(), 1u) << "a new time-limited player reports its tunnel once";
	EXPECT_EQ(reports[0], std::make_pair(std::string("service-token"), std::string("{\"tunnel_ready\":1}")));
	EXPECT_EQ(request(s, "/launch?uniqueid=svc-a&appid=g1"),
		  "<Root status_code='404' status_message='fail'><gamesession>-1</gamesession></Root>")
		<< "the host has no game g1";
	EXPECT_EQ(reports.size(), 1u);

	// A time-limited player's guest address comes from the MD5 of its uniqueid, unlike a member's
	// invite, which differs on each call. ExpireIn and the guest's duration are the 500 s left.
	std::string address = "2p_" + md5("svc-a") + "@" + plugin_settings_get()->sip_host;
	EXPECT_EQ(request(s, "/invite?uniqueid=svc-a"),
		  "<Root status_code='200' status_message='ok'><GuestSip>" + address +
			  "</GuestSip><ExpireIn>500</ExpireIn></Root>");
	paired_host guest;
	ASSERT_EQ(paired_host_find(address.c_str(), &guest), 1);
	EXPECT_EQ(guest.duration, 500);

	// At t0+600 nothing is left (600 - 600 = 0), so the invite is refused. The same happens
	// without a uniqueid, because the session itself has expired.
	fake_now = t0 + 600;
	EXPECT_EQ(request(s, "/invite?uniqueid=svc-a"),
		  "<Root status_code='401' status_message='fail'><GuestSip></GuestSip><ExpireIn>0</ExpireIn></Root>");
	EXPECT_EQ(request(s, "/invite"),
		  "<Root status_code='401' status_message='fail'><GuestSip></GuestSip><ExpireIn>0</ExpireIn></Root>")
		<< "the session's time ran out";
}

// A request that makes the session a time-limited guest's makes the client
// it already plays to (an ENet session keeps it beside the session) a
// guest's in the same step, before anything of the visit is set up; a
// permanent device's request leaves its client the owner's.
TEST_F(Commands, AClientPlayingToASessionThatBecomesAGuestsIsAGuestsAtOnce)
{
	TOLVA_NEEDS_SEALED_PROCESSES();
	add("svc-a", 600, 0, "service-token");
	add("own-a", -1, 0, "");
	fake_now = t0 + 100;
	const struct {
		const char *id;
		bool guest;
	} cases[] = {{"own-a", false}, {"svc-a", true}};
	for (const auto &c : cases) {
		client_session *s = session_alloc("enet", 0);
		ASSERT_NE(s, nullptr);
		// The rtsp_client stands for the client an ENet session keeps beside it. It is freed at
		// the end of the iteration, after session_free, so the session never points to a freed
		// client.
		auto playing = std::make_unique<rtsp_client>();
		s->rtsp = playing.get();
		request(s, std::string("/serverinfo?uniqueid=") + c.id);
		EXPECT_EQ(playing->time_limited.load(), c.guest) << c.id;
		session_free(s);
	}
}

TEST_F(Commands, PlayerSlotMismatchGetsNoReply)
{
	// guest-x is tied to player slot 1. A slot-0 session asking as guest-x is refused with -1 and
	// no reply and stays unpaired.
	add("guest-x", 600, 1);
	client_session *s = session_alloc("enet", 0);
	EXPECT_EQ(request(s, "/serverinfo?uniqueid=guest-x", -1), "");
	EXPECT_FALSE(s->paired);
	client_session *p1 = session_alloc("enet", 1);
	EXPECT_NE(request(p1, "/serverinfo?uniqueid=guest-x").find("<PairStatus>1</PairStatus>"),
		  std::string::npos);
	EXPECT_TRUE(reports.empty()) << "only player 0 is reported";
}

// A guesser: each wrong code is logged with the sender's address, and after
// the limit the code is gone, so even the right one pairs nobody. Two
// devices with the right code at once: exactly one pairs, and one entry is
// saved.
TEST_F(Commands, MatchCodeGuessingIsLimitedAndTheCodePairsOnce)
{
	client_session *s = session_alloc("tcp", 0);
	// The address is set by hand so each "wrong match code" log line can be matched with it below.
	snprintf(s->peer_address, sizeof(s->peer_address), "127.0.0.2");
	const std::string unpaired =
		"<Root status_code='200' status_message='ok'><paired>0</paired></Root>";
	// The salts are codes 1000, 1001, and so on, each different from 4321, so every one counts as
	// a wrong guess until the code is cleared.
	for (int i = 0; i < MATCH_CODE_MAX_WRONG; i++) {
		EXPECT_TRUE(match_code_is_set()) << i;
		EXPECT_EQ(request(s, "/pair?uniqueid=guesser&salt=" + hex(std::to_string(1000 + i))),
			  unpaired);
	}
	EXPECT_FALSE(match_code_is_set());
	// Once cleared, even the right code pairs nobody, because no code is set any more.
	EXPECT_EQ(request(s, "/pair?uniqueid=guesser&salt=" + hex("4321")), unpaired);
	EXPECT_EQ(paired_host_find("guesser", nullptr), 0);
	{
		std::lock_guard<std::mutex> lock(log_mutex);
		int wrong = 0, cleared = 0;
		for (const auto &line : log_lines) {
			wrong += line == "wrong match code from 127.0.0.2";
			cleared += line.find("match code cleared after 5 wrong codes") == 0;
		}
		EXPECT_EQ(wrong, MATCH_CODE_MAX_WRONG);
		EXPECT_EQ(cleared, 1);
	}
	session_free(s);

	for (int round = 0; round < 10; round++) {
		// Each round sets a fresh match code and uses the matching salt, alternating 1234 and
		// 4321. A wrong guess left from the previous round therefore cannot decide the outcome.
		match_code_set(round % 2 ? "4321" : "1234");
		const std::string salt = hex(round % 2 ? "4321" : "1234");
		client_session *a = session_alloc("enet", 0);
		client_session *b = session_alloc("tcp", 0);
		const std::string ida = "race-a-" + std::to_string(round);
		const std::string idb = "race-b-" + std::to_string(round);
		// Both threads spin on `go` so their requests start as close together as possible. Exactly
		// one may pair, and exactly one of the two ids may be stored.
		std::atomic<bool> go{false};
		std::string ra, rb;
		std::thread ta([&] {
			while (!go)
				;
			ra = request(a, "/pair?uniqueid=" + ida + "&salt=" + salt);
		});
		std::thread tb([&] {
			while (!go)
				;
			rb = request(b, "/pair?uniqueid=" + idb + "&salt=" + salt);
		});
		go = true;
		ta.join();
		tb.join();
		int paired = (ra.find("<paired>1</paired>") != std::string::npos) +
			     (rb.find("<paired>1</paired>") != std::string::npos);
		EXPECT_EQ(paired, 1) << "round " << round;
		EXPECT_EQ((paired_host_find(ida.c_str(), nullptr) == 2) +
				  (paired_host_find(idb.c_str(), nullptr) == 2),
			  1)
			<< "round " << round;
		session_free(a);
		session_free(b);
	}
}

TEST_F(Commands, IdsAndSaltsAreNotLogged)
{
	client_session *s = session_alloc("enet", 0);
	request(s, "/pair?uniqueid=secret-device-id&devicename=4142&salt=" + hex("4321"));
	request(s, "/serverinfo?uniqueid=secret-device-id");
	std::lock_guard<std::mutex> lock(log_mutex);
	bool logged_request = false;
	for (const auto &line : log_lines) {
		EXPECT_EQ(line.find("secret-device-id"), std::string::npos) << line;
		EXPECT_EQ(line.find(hex("4321")), std::string::npos) << line;
		// The request line is still logged, but in its redacted form: the first four characters of
		// the id, then "***".
		logged_request |= line.find("http_handle_command /pair?uniqueid=secr***") == 0;
	}
	EXPECT_TRUE(logged_request);
}

void report_word(void *word, paired_host *e)
{
	report_error((const char *)word, e);
}

TEST_F(Commands, ReportsOfTimeLimitedPlayers)
{
	add("svc-b", 600, 0, "tok-b");
	add("svc-c", 600, 0, "");
	add("member-3", -1);
	// Only svc-b is expected to be reported: svc-c has an empty token and member-3 is permanent.
	// The second word adds no report, so the one kept carries "desktop_lock".
	paired_host_foreach_timed(report_word, (void *)"desktop_lock");
	paired_host_foreach_timed(report_word, (void *)"windisc");
	ASSERT_EQ(reports.size(), 1u) << "one error report per entry, none without a token";
	EXPECT_EQ(reports[0].second, "{\"error\":\"desktop_lock\"}");

	reports.clear();
	client_session *s = session_alloc("tcp", 0);
	strcpy(s->device_name, "tok-b");
	strcpy(s->icon_hash, "abc");
	// A nonzero expiry is what makes this a time-limited session whose status is reported. The 42
	// appears in the body as played_seconds, and rtt and rtt_v appear as set here.
	s->expiry = t0 + 600;
	s->rtt = 12;
	s->rtt_v = 3;
	report_session_status(s, true, 42);
	ASSERT_EQ(reports.size(), 1u);
	EXPECT_EQ(reports[0].second,
		  "{\"icon_hash\":\"abc\",\"protocol\":\"tcp\",\"connected_count\":1,"
		  "\"played_seconds\":42,\"player\":0,\"o_total\":0,\"o_dropped\":0,\"r_drawn\":0,"
		  "\"r_lagged\":0,\"e_total\":0,\"e_skipped\":0,\"rtt\":12,\"rtt_v\":3}");
	// With expiry 0 the same session counts as a member's, and report_session_status adds nothing.
	s->expiry = 0;
	report_session_status(s, false, 42);
	EXPECT_EQ(reports.size(), 1u) << "a member session produces no play report";
}

} // namespace
