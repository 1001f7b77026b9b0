/* The host's own address as routing sees it, and socket binding, inside
 * network namespaces this test makes (needs root). */
#include "address_helpers.h"
#include "socket_helpers.h"
#include "../unit/log_capture.h"

#include <enet/enet.h>
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

/* A fresh namespace for the calling thread, with loopback up and a veth
 * link holding 10.11.12.13/24 and fd00::5/64 with default routes. */
class NetNamespace : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "needs root: " << strerror(errno);
		ASSERT_EQ(run("ip link set lo up"), 0);
	}

	int run(const std::string &command) { return system((command + " >/dev/null 2>&1").c_str()); }

	void add_routed_link()
	{
		ASSERT_EQ(run("ip link add v0 type veth peer name v1"), 0);
		ASSERT_EQ(run("ip link set v1 up"), 0);
		ASSERT_EQ(run("ip addr add 10.11.12.13/24 dev v0"), 0);
		ASSERT_EQ(run("ip -6 addr add fd00::5/64 dev v0 nodad"), 0);
		ASSERT_EQ(run("ip link set v0 up"), 0);
		ASSERT_EQ(run("ip route add default via 10.11.12.1"), 0);
		ASSERT_EQ(run("ip -6 route add default via fd00::1"), 0);
	}

	std::string local_ip(int family, const char *target)
	{
		char *text = get_local_ip_for(family, target);
		std::string result = text ? text : "(null)";
		g_free(text);
		return result;
	}
};

} // namespace

TEST_F(NetNamespace, LocalAddressFollowsTheRoute)
{
	add_routed_link();
	const struct {
		int family;
		const char *target;
		const char *expected;
		const char *nice_use_ipv6;
	} cases[] = {
		{AF_INET, nullptr, "10.11.12.13", nullptr},
		{AF_INET, "10.11.12.40", "10.11.12.13", nullptr},
		{AF_INET, "127.0.0.1", "127.0.0.1", nullptr},
		{AF_INET6, nullptr, "fd00::5", "1"},
		{AF_INET6, "::1", "::1", "1"},
		{AF_INET, "192.0.2.9", "10.11.12.13", nullptr},
		{AF_INET, "a-host-name", "(null)", nullptr},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(local_ip(c.family, c.target), c.expected) << (c.target ? c.target : "null");
		const char *env = getenv("NICE_USE_IPV6");
		if (strcmp(c.expected, "(null)") != 0) {
			EXPECT_STREQ(env, c.nice_use_ipv6) << (c.target ? c.target : "null");
		}
	}
}

// Without a default route the probe answers nothing, and says so without a
// warning: a missing route is its answer, not a fault.
TEST_F(NetNamespace, NoRouteGivesNothing)
{
	log_capture log;
	EXPECT_EQ(local_ip(AF_INET, nullptr), "(null)");
	EXPECT_EQ(local_ip(AF_INET6, nullptr), "(null)");
	EXPECT_EQ(local_ip(AF_INET, "127.0.0.1"), "127.0.0.1");
	EXPECT_FALSE(log.has("Error in connect")) << log.all();
	EXPECT_EQ(log.count("no route towards "), 2u) << log.all();
}

TEST_F(NetNamespace, UdpSocketWhoseBindFailsIsNull)
{
	/* Only one ephemeral port, already taken. */
	ASSERT_EQ(run("sysctl -w net.ipv4.ip_local_port_range='40000 40000'"), 0);
	int blocker = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in address;
	memset(&address, 0, sizeof(address));
	address.sin_family = AF_INET;
	address.sin_port = htons(40000);
	ASSERT_EQ(bind(blocker, (struct sockaddr *)&address, sizeof(address)), 0);

	uint16_t port = 1;
	EXPECT_EQ(udp_socket_new(AF_INET, 0, &port), nullptr);
	EXPECT_EQ(port, 1) << "port_out untouched";
	close(blocker);

	GSocket *socket = udp_socket_new(AF_INET, 0, &port);
	ASSERT_NE(socket, nullptr);
	EXPECT_EQ(port, 40000);
	g_object_unref(socket);
}

TEST_F(NetNamespace, AnyAddressResolvesWithLoopbackOnly)
{
	ENetAddress address;
	memset(&address, 0, sizeof(address));
	EXPECT_EQ(enet_address_set_host(&address, "0.0.0.0"), 0);
	EXPECT_EQ(address.address.ss_family, AF_INET);
}
