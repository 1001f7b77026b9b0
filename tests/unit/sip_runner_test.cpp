/* The SIP runner's tables: the STUN address, the forced local address, the
 * argument vector, the busy test, and the authentication text. */
#include "log_capture.h"
#include "process_counts.h"
#include "routed_namespace.h"
#include "plugin_settings.h"
#include "socket_helpers.h"
#include "ssc/sofia_thread.h"
#include "ssc/ssc_sip.h"
#include "ssc/tunnel_socket.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

namespace {

/* An addrinfo list built from numeric texts, in order. */
class AddressList {
public:
	// Each text appends one zeroed sockaddr_storage and one addrinfo; deques keep earlier elements
	// in place while appending, so the ai_addr and ai_next pointers into them stay valid.
	explicit AddressList(std::initializer_list<const char *> texts)
	{
		for (const char *text : texts) {
			struct sockaddr_storage &ss = storage.emplace_back();
			memset(&ss, 0, sizeof(ss));
			struct addrinfo &ai = entries.emplace_back();
			memset(&ai, 0, sizeof(ai));
			// A colon marks the text as IPv6; anything else is parsed as IPv4.
			if (strchr(text, ':')) {
				auto *a = (struct sockaddr_in6 *)&ss;
				a->sin6_family = AF_INET6;
				inet_pton(AF_INET6, text, &a->sin6_addr);
				ai.ai_addrlen = sizeof(*a);
			} else {
				auto *a = (struct sockaddr_in *)&ss;
				a->sin_family = AF_INET;
				inet_pton(AF_INET, text, &a->sin_addr);
				ai.ai_addrlen = sizeof(*a);
			}
			ai.ai_family = ss.ss_family;
			ai.ai_addr = (struct sockaddr *)&ss;
		}
		// The last entry keeps the null ai_next left by memset, which ends the list.
		for (size_t i = 0; i + 1 < entries.size(); i++)
			entries[i].ai_next = &entries[i + 1];
	}
	// An empty list gives null, so the {} case hands resolve_last_public a null list.
	const struct addrinfo *head() const { return entries.empty() ? nullptr : &entries[0]; }

private:
	std::deque<struct sockaddr_storage> storage;
	std::deque<struct addrinfo> entries;
};

// Takes ownership of a GLib-allocated string, frees it, and turns null into "(null)" so
// expectations compare plain strings.
std::string text_or_null(char *text)
{
	std::string result = text ? text : "(null)";
	g_free(text);
	return result;
}

} // namespace

TOLVA_ROUTED_NAMESPACE();

TEST(SipRunner, StunAddressIsTheLastPublicOne)
{
	const struct {
		AddressList list;
		const char *expected;
	} cases[] = {
		{AddressList{"192.168.1.5", "203.0.113.7", "198.51.100.9"}, "198.51.100.9"},
		{AddressList{"203.0.113.7", "10.0.0.1"}, "203.0.113.7"},
		{AddressList{"10.0.0.1", "172.16.3.3", "127.0.0.1", "fd00::1", "fe80::2", "::1"},
		 "(null)"},
		{AddressList{"2001:db8::5", "192.168.0.1"}, "2001:db8::5"},
		{AddressList{"172.32.0.1", "172.15.0.1"}, "172.15.0.1"},
		{AddressList{}, "(null)"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(text_or_null(resolve_last_public(c.list.head())), c.expected);
}

TEST(SipRunner, StunHostFallsBackWhenItGivesNoPublicAddress)
{
	/* localhost resolves to loopback only; .invalid never resolves. */
	for (const char *host : {"localhost", "stun.tolva.invalid", ""}) {
		EXPECT_EQ(text_or_null(resolveHostName(host)), "(null)") << host;
		plugin_settings s;
		memset(&s, 0, sizeof(s));
		s.sip_host = "127.0.0.1";
		s.stun_host = host;
		s.stun_fallback_address = "192.0.2.77";
		strcpy(s.local_ip, "127.0.0.1");
		struct sofia_run run;
		ASSERT_EQ(sofia_run_prepare(&run, &s, "sip:me@127.0.0.1"), 0);
		// argv[8] follows "-s", so a STUN host with no public address leaves the fallback address
		// in the STUN slot.
		EXPECT_STREQ(run.argv[8], "192.0.2.77") << host;
		sofia_run_release(&run);
	}
	// A numeric loopback address is refused like a name resolving to loopback, while a
	// public-range literal comes back as itself.
	EXPECT_EQ(text_or_null(resolveHostName("127.0.0.1")), "(null)");
	EXPECT_EQ(text_or_null(resolveHostName("192.0.2.200")), "192.0.2.200");
}

TEST(SipRunner, ForcedLocalAddressMustBelongToThisHost)
{
	const struct {
		const char *local_ip;
		const char *expected;
	} cases[] = {
		{"", "(null)"},
		{"127.0.0.1", "127.0.0.1"},
		/* An IPv6 address is tried with an IPv6 socket. */
		{"::1", "::1"},
		{"192.0.2.55", "(null)"},
		{"2001:db8::55", "(null)"},
		{"a-host-name", "(null)"},
	};
	// Only an address that a socket on this host can bind comes back; documentation-range
	// addresses and names give "(null)".
	for (const auto &c : cases)
		EXPECT_EQ(text_or_null(get_forced_local_ip(c.local_ip)), c.expected) << c.local_ip;
}

TEST(SipRunner, VectorHoldsTheElevenWordsInOrder)
{
	plugin_settings s;
	memset(&s, 0, sizeof(s));
	s.sip_host = "sip.example.invalid";
	s.stun_host = "";
	s.stun_fallback_address = "192.0.2.1";
	strcpy(s.sip_password, "secret");
	strcpy(s.local_ip, "::1");
	struct sofia_run run;
	ASSERT_EQ(sofia_run_prepare(&run, &s, "sip:host@sip.example.invalid"), 0);
	// The forced local address "::1" is bracketed in the contact, the empty STUN host yields the
	// fallback after "-s", and the proxy gets port 8080 with TCP transport.
	const char *expected[] = {"sofsip_cli", "-U", "sip:host@sip.example.invalid", "-P",
				  "secret", "-c", "sip:[::1]:*;transport=tcp", "-s", "192.0.2.1",
				  "-p", "sip:sip.example.invalid:8080;transport=tcp"};
	// The vector ends with a null after its SOFIA_RUN_ARGC words.
	for (int i = 0; i < SOFIA_RUN_ARGC; i++)
		EXPECT_STREQ(run.argv[i], expected[i]) << i;
	EXPECT_EQ(run.argv[SOFIA_RUN_ARGC], nullptr);
	// Preparing the run also exports the forced local address through NICE_USE_LOCAL_IP in this
	// process's environment.
	EXPECT_STREQ(getenv("NICE_USE_LOCAL_IP"), "::1");
	sofia_run_release(&run);
}

TEST(SipRunner, OptionsParseIntoTheConfiguration)
{
	sofsip_ctx_t ctx;
	memset(&ctx, 0, sizeof(ctx));
	const char *words[] = {"sofsip_cli", "-U", "sip:a@b", "-P", "pw", "-c",
			       "sip:127.0.0.1:*;transport=tcp", "-s", "192.0.2.1", "-p",
			       "sip:b:8080;transport=tcp"};
	// Eleven words, the same layout sofia_run_prepare builds.
	ASSERT_EQ(sofsip_parse_options(&ctx, 11, (char **)words), 0);
	EXPECT_STREQ(ctx.sc_conf->ssc_aor, "sip:a@b");
	EXPECT_STREQ(ctx.sc_conf->ssc_auth, "pw");
	EXPECT_STREQ(ctx.sc_conf->ssc_media_impl, "nice");
	EXPECT_STREQ(ctx.sc_conf->ssc_proxy, "sip:b:8080;transport=tcp");
	EXPECT_EQ(ctx.sc_conf->ssc_autoanswer, 1);
	EXPECT_EQ(ctx.sc_conf->ssc_register, 1);
	// The low bit of sc_flags is set after a successful parse and stays clear after the failed one
	// below.
	EXPECT_EQ(ctx.sc_flags & 1, 1u);
	EXPECT_STREQ(words[4], "pw") << "the caller's vector is left as it was";

	/* An unknown option fails the run, not the process. */
	sofsip_ctx_t bad;
	memset(&bad, 0, sizeof(bad));
	const char *unknown[] = {"sofsip_cli", "-X", "-U", "sip:a@b"};
	// -1 comes back instead of the process exiting.
	EXPECT_EQ(sofsip_parse_options(&bad, 4, (char **)unknown), -1);
	EXPECT_EQ(bad.sc_flags & 1, 0u);
}

TEST(SipRunner, AuthenticationTextFollowsTheColonsOfTheCredential)
{
	const struct {
		const char *cred;
		const char *expected;
	} cases[] = {
		{"pw", "Digest:\"tolva\":host:pw"},
		{"user:pw", "Digest:\"tolva\":user:pw"},
		{"Digest:\"other\":u:pw", "Digest:\"other\":u:pw"},
	};
	// A bare password gets scheme, realm and the given user "host" put before it; "user:pw" keeps
	// its user; a credential that already names a scheme and realm passes unchanged.
	for (const auto &c : cases)
		EXPECT_EQ(text_or_null(ssc_auth_text("Digest", "\"tolva\"", "host", c.cred)),
			  c.expected);
}

// Every test starts from freshly initialised slots and ends with all of them closed, so no socket
// carries over into the next test.
class BusySlots : public ::testing::Test {
protected:
	void SetUp() override { tunnel_init(); }
	void TearDown() override { tunnel_socket_close_all(); }

	// The returned socket keeps the test's own reference, which each test drops with
	// g_object_unref after checking whether the slot closed it.
	GSocket *fill(int slot, bool owned, const char *client)
	{
		GSocket *socket = udp_socket_new(AF_INET, 0, nullptr);
		EXPECT_TRUE(tunnel_socket_set(slot, socket, nullptr, owned, client));
		return socket;
	}
};

// When player 0's caller matches an owned slot's client, the old socket is closed, the slot
// empties and the caller is not busy, for slot 1 and slot 4 alike.
TEST_F(BusySlots, CallerThatCallsAgainHasItsOldSocketClosed)
{
	GSocket *own = fill(1, true, "alice@sip");
	EXPECT_EQ(tunnel_is_busy(0, "alice@sip"), 0);
	EXPECT_FALSE(tunnel_socket_is_ready(1));
	EXPECT_TRUE(g_socket_is_closed(own));
	g_object_unref(own);

	GSocket *tcp = fill(4, true, "alice@sip");
	EXPECT_EQ(tunnel_is_busy(0, "alice@sip"), 0);
	EXPECT_FALSE(tunnel_socket_is_ready(4));
	g_object_unref(tcp);
}

TEST_F(BusySlots, OtherCallersAreBusyAndNothingIsClosed)
{
	// Busy covers a different caller, an unowned slot, a null holder or caller, and a near-match
	// such as "alice@sip2"; each case closes its slot so the next starts empty.
	const struct {
		int slot;
		bool owned;
		const char *holder;
		const char *caller;
	} cases[] = {
		{1, true, "alice@sip", "bob@sip"},
		{4, true, "alice@sip", "bob@sip"},
		{1, false, "alice@sip", "alice@sip"},
		{1, true, nullptr, "alice@sip"},
		{1, true, "alice@sip", nullptr},
		{1, true, "alice@sip", "alice@sip2"},
	};
	for (const auto &c : cases) {
		GSocket *socket = fill(c.slot, c.owned, c.holder);
		EXPECT_EQ(tunnel_is_busy(0, c.caller), 1) << c.slot << " " << (c.caller ? c.caller : "");
		EXPECT_TRUE(tunnel_socket_is_ready(c.slot));
		EXPECT_FALSE(g_socket_is_closed(socket));
		tunnel_socket_close(c.slot);
		g_object_unref(socket);
	}
	// With every slot empty again, the first player is free.
	EXPECT_EQ(tunnel_is_busy(0, "alice@sip"), 0);
}

// For player 1, slot 6 makes the caller busy even when the caller matches its holder, and the
// socket stays open.
TEST_F(BusySlots, SecondPlayerIsBusyWhileSlotSixHoldsAnySocket)
{
	EXPECT_EQ(tunnel_is_busy(1, "2p_x@sip"), 0);
	GSocket *socket = fill(6, true, "2p_x@sip");
	EXPECT_EQ(tunnel_is_busy(1, "2p_x@sip"), 1);
	EXPECT_TRUE(tunnel_socket_is_ready(6));
	EXPECT_FALSE(g_socket_is_closed(socket));
	g_object_unref(socket);
	/* The first player's slots do not matter to the second player. */
	tunnel_socket_close(6);
	GSocket *first = fill(1, true, "alice@sip");
	EXPECT_EQ(tunnel_is_busy(1, "2p_x@sip"), 0);
	g_object_unref(first);
}

// Slots -1, 0 and 7 hold nothing, so no owner check there can close anything.
TEST_F(BusySlots, SlotsOutsideTheRangeHoldNothing)
{
	for (int slot : {-1, 0, 7})
		EXPECT_EQ(tunnel_socket_close_if_owner(slot, "alice@sip"), 0) << slot;
}

TEST(SipClient, FailedStartReturnsToTheRunner)
{
	// Quiets Sofia-SIP's debug output during the failing starts.
	setenv("SU_DEBUG", "0", 1);
	const char *unbindable[] = {"sofsip_cli", "-U", "sip:a@127.0.0.1", "-c",
				    "sip:192.0.2.99:*;transport=tcp", "-p",
				    "sip:127.0.0.1:9;transport=tcp"};
	const char *unknown[] = {"sofsip_cli", "--no-such-option", "-U", "sip:a@127.0.0.1"};
	const struct {
		const char *const *argv;
		int argc;
	} cases[] = {{unbindable, 7}, {unknown, 4}};
	for (const auto &c : cases) {
		GMainLoop *loop = g_main_loop_new(NULL, FALSE);
		// Reset for each case so the count shows exactly one restart request per failed start.
		sip_client_restarted = 0;
		/* 1: not started, the runner waits before it tries again. */
		EXPECT_EQ(ssc_init(loop, c.argc, (char **)c.argv), 1) << c.argv[1];
		EXPECT_EQ(sip_client_restarted, 1);
		EXPECT_EQ(ssc_current_context(), nullptr);
		g_main_loop_unref(loop);
	}
}

TEST(SipRunner, NoRunnerWithoutAnIdentityThatCanBeCalled)
{
	log_capture log;
	/* No uuid, and a uuid without a SIP domain: no caller could be
	 * authorised, so no SIP client runs (and none is restarted forever);
	 * each start says so once. */
	for (const char *uuid : {"", "00000000-0000-4000-8000-000000000000"}) {
		log.clear();
		// The number of entries in /proc/self/task counts this process's threads; an equal count
		// afterwards shows no runner thread was started.
		size_t threads = proc_entries("/proc/self/task");
		sofia_thread_start(uuid);
		EXPECT_EQ(log.count("remote play is off"), 1u) << uuid << "\n" << log.all();
		EXPECT_EQ(proc_entries("/proc/self/task"), threads) << uuid << ": a SIP runner thread started";
	}
}
