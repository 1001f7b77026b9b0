/* Which host addresses libnice offers, steered by NICE_USE_IPV6 and
 * NICE_USE_LOCAL_IP, inside a network namespace this test makes (needs
 * root). */
#include "../unit/test_wait.h"

#include <agent.h>
#include <interfaces.h>

#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>

namespace {

std::set<std::string> as_set(GList *ips)
{
	std::set<std::string> result;
	for (GList *i = ips; i; i = i->next)
		result.insert((const char *)i->data);
	g_list_free_full(ips, g_free);
	return result;
}

/* Our addresses are the only global ones; link-local IPv6 addresses that the
 * kernel adds on its own are left out of the comparison. */
std::set<std::string> without_link_local(std::set<std::string> ips)
{
	std::erase_if(ips, [](const std::string &ip) { return ip.rfind("fe80:", 0) == 0; });
	return ips;
}

class NiceHostFilter : public ::testing::Test {
protected:
	std::string a, b; // the two ends of a veth pair, names unique per run

	void SetUp() override
	{
		unsetenv("NICE_USE_IPV6");
		unsetenv("NICE_USE_LOCAL_IP");
		ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "needs root: " << strerror(errno);
		/* A name that libnice's default interface-prefix filter would drop
		 * (virbr) must pass: our build turns that filter off. */
		a = "nh" + std::to_string(getpid());
		b = "virbr" + std::to_string(getpid());
		ASSERT_EQ(run("ip link set lo up"), 0);
		ASSERT_EQ(run("ip link add " + a + " type veth peer name " + b), 0);
		ASSERT_EQ(run("ip addr add 10.30.0.1/24 dev " + a), 0);
		ASSERT_EQ(run("ip -6 addr add fd00:30::1/64 dev " + a + " nodad"), 0);
		ASSERT_EQ(run("ip addr add 10.30.0.2/24 dev " + b), 0);
		ASSERT_EQ(run("ip -6 addr add fd00:30::2/64 dev " + b + " nodad"), 0);
		ASSERT_EQ(run("ip addr add 10.31.0.1/24 dev " + b), 0);
		for (const std::string &link : {a, b})
			ASSERT_EQ(run("ip link set " + link + " up"), 0);
		/* "ip link set up" returns before the links run: the kernel
		 * marks a veth running (IFF_RUNNING, operstate up) from its link
		 * watch, a worker that a loaded machine runs late, and libnice
		 * skips an interface that is not running. The cases read the
		 * addresses only once the state they read is there. */
		ASSERT_TRUE(eventually([this] { return links_ready(); })) << links_seen();
	}

	/* Every address of the test, on its link, as "link address". */
	std::set<std::string> expected_addresses() const
	{
		return {a + " 10.30.0.1", a + " fd00:30::1", b + " 10.30.0.2", b + " fd00:30::2",
			b + " 10.31.0.1"};
	}

	/* The addresses of our links that are up and running, as "link
	 * address" (link-local ones left out). */
	std::set<std::string> running_addresses() const
	{
		std::set<std::string> result;
		struct ifaddrs *list = nullptr;
		if (getifaddrs(&list) != 0)
			return result;
		for (struct ifaddrs *i = list; i; i = i->ifa_next) {
			if (!i->ifa_addr || (i->ifa_name != a && i->ifa_name != b))
				continue;
			if ((i->ifa_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING))
				continue;
			char text[INET6_ADDRSTRLEN] = "";
			if (i->ifa_addr->sa_family == AF_INET)
				inet_ntop(AF_INET, &((struct sockaddr_in *)i->ifa_addr)->sin_addr, text,
					  sizeof(text));
			else if (i->ifa_addr->sa_family == AF_INET6)
				inet_ntop(AF_INET6, &((struct sockaddr_in6 *)i->ifa_addr)->sin6_addr,
					  text, sizeof(text));
			if (*text && std::string(text).rfind("fe80:", 0) != 0)
				result.insert(std::string(i->ifa_name) + " " + text);
		}
		freeifaddrs(list);
		return result;
	}

	/* What "ip" lists as tentative (IPv6 duplicate address detection not
	 * done: such an address cannot be bound yet). Our addresses are added
	 * with nodad and should never be; an answer "?" when ip cannot be
	 * asked. */
	static std::string tentative_addresses()
	{
		FILE *ip = popen("ip -6 -o addr show tentative 2>/dev/null", "r");
		if (!ip)
			return "?";
		std::string out;
		char line[512];
		while (fgets(line, sizeof(line), ip))
			out += line;
		return pclose(ip) == 0 ? out : "?";
	}

	bool links_ready() const
	{
		if (running_addresses() != expected_addresses())
			return false;
		std::string tentative = tentative_addresses();
		return tentative != "?" && tentative.find("fd00:30::") == std::string::npos;
	}

	std::string links_seen() const
	{
		std::string text = "links not ready; running addresses:";
		for (const std::string &address : running_addresses())
			text += " [" + address + "]";
		return text + "; tentative: " + tentative_addresses();
	}

	void TearDown() override
	{
		unsetenv("NICE_USE_IPV6");
		unsetenv("NICE_USE_LOCAL_IP");
	}

	static int run(const std::string &command) { return system((command + " >/dev/null 2>&1").c_str()); }

	static void set_env(const char *name, const char *value)
	{
		if (value)
			setenv(name, value, 1);
		else
			unsetenv(name);
	}

	/* The host candidates an agent gathers without being told addresses. */
	std::set<std::string> host_candidates()
	{
		GMainContext *context = g_main_context_new();
		NiceAgent *agent = NICE_AGENT(g_object_new(NICE_TYPE_AGENT, "compatibility",
			NICE_COMPATIBILITY_RFC5245, "main-context", context, "upnp", FALSE, "ice-tcp", FALSE, NULL));
		guint stream = nice_agent_add_stream(agent, 1);
		std::set<std::string> result;
		nice_agent_gather_candidates(agent, stream);
		GSList *candidates = nice_agent_get_local_candidates(agent, stream, 1);
		for (GSList *i = candidates; i; i = i->next) {
			NiceCandidate *c = (NiceCandidate *)i->data;
			char text[NICE_ADDRESS_STRING_LEN];
			nice_address_to_string(&c->addr, text);
			if (c->type == NICE_CANDIDATE_TYPE_HOST)
				result.insert(text);
		}
		g_slist_free_full(candidates, (GDestroyNotify)nice_candidate_free);
		g_object_unref(agent);
		while (g_main_context_iteration(context, FALSE)) {
		}
		g_main_context_unref(context);
		return result;
	}
};

} // namespace

TEST_F(NiceHostFilter, EnvironmentChoosesTheHostAddresses)
{
	using Set = std::set<std::string>;
	const struct {
		const char *use_ipv6, *use_local_ip;
		Set expected;
	} cases[] = {
		{nullptr, nullptr, {"10.30.0.1", "10.30.0.2", "10.31.0.1"}},
		{"", nullptr, {"10.30.0.1", "10.30.0.2", "10.31.0.1", "fd00:30::1", "fd00:30::2"}},
		{"1", nullptr, {"10.30.0.1", "10.30.0.2", "10.31.0.1", "fd00:30::1", "fd00:30::2"}},
		{nullptr, "10.30.0.2", {"10.30.0.2"}},
		{"1", "10.30.0.2", {"10.30.0.2"}},
		{"1", "FD00:30::2", {"fd00:30::2"}},
		{nullptr, "fd00:30::2", {}},
		{nullptr, "10.99.0.1", {}},
		{"1", "not an address", {}},
	};
	for (const auto &c : cases) {
		set_env("NICE_USE_IPV6", c.use_ipv6);
		set_env("NICE_USE_LOCAL_IP", c.use_local_ip);
		std::string what = std::string("NICE_USE_IPV6=") + (c.use_ipv6 ? c.use_ipv6 : "(absent)") +
			" NICE_USE_LOCAL_IP=" + (c.use_local_ip ? c.use_local_ip : "(absent)");
		EXPECT_EQ(without_link_local(as_set(nice_interfaces_get_local_ips(FALSE))), c.expected) << what;
		EXPECT_EQ(without_link_local(host_candidates()), c.expected) << "gathered, " << what;
	}
}

TEST_F(NiceHostFilter, LoopbackOnlyWhenAskedFor)
{
	EXPECT_EQ(as_set(nice_interfaces_get_local_ips(TRUE)).count("127.0.0.1"), 1u);
	setenv("NICE_USE_LOCAL_IP", "10.30.0.1", 1);
	EXPECT_EQ(as_set(nice_interfaces_get_local_ips(TRUE)), std::set<std::string>{"10.30.0.1"});
}
