/* A network namespace of the test's own for code that finds its local address
 * by routing toward the internet (the SIP runner does): loopback and one link
 * with 192.0.2.10/24 and a default route through it. Both ends of the link
 * are in the namespace, so nothing sent there leaves the machine, and the
 * test does not depend on the network of the machine it runs on. The
 * machine's name servers are unreachable there, so look-ups fail at once.
 *
 * Registered as a global test environment, it moves the process there before
 * the first test, while it has no other thread. Moving needs root; run without
 * root, the tests keep the machine's own network. */
#pragma once

#include <gtest/gtest.h>

#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>

class RoutedNamespace : public ::testing::Environment {
public:
	static constexpr const char *address = "192.0.2.10";

	void SetUp() override
	{
		if (geteuid() != 0)
			return;
		ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "a network namespace: " << strerror(errno);
		for (const char *command :
		     {"ip link set lo up", "ip link add rt0 type veth peer name rt1",
		      "ip addr add 192.0.2.10/24 dev rt0", "ip link set rt1 up", "ip link set rt0 up",
		      "ip route add default via 192.0.2.1"})
			ASSERT_EQ(run(command), 0) << command;
		/* Name look-ups must fail at once, as they do without a route,
		 * rather than wait for a name server that nothing here answers. */
		std::ifstream resolv("/etc/resolv.conf");
		for (std::string word, server; resolv >> word;)
			if (word == "nameserver" && resolv >> server && server.find(':') == std::string::npos)
				ASSERT_EQ(run("ip route add unreachable " + server + "/32"), 0) << server;
	}

private:
	static int run(const std::string &command)
	{
		return system((command + " >/dev/null 2>&1").c_str());
	}
};

/* Include once per test program: the environment is set up before any test. */
#define TOLVA_ROUTED_NAMESPACE()                                                                  \
	static ::testing::Environment *const routed_namespace_environment [[maybe_unused]] =      \
		::testing::AddGlobalTestEnvironment(new RoutedNamespace)
