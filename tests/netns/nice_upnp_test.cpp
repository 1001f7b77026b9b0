/* The one UPnP client that all agents share, in a network namespace without
 * any way out (needs root): the client is made and used but reaches nothing.
 * Built with AddressSanitizer, libnice included, so that a client calling
 * into a disposed agent is reported. */
#include <agent.h>

#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

extern "C" void *nice_agent_peek_upnp(NiceAgent *agent);

namespace {

class NiceSharedUpnp : public ::testing::Test {
protected:
	GMainContext *context = nullptr;

	void SetUp() override
	{
		ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "needs root: " << strerror(errno);
		ASSERT_EQ(system("ip link set lo up"), 0);
		context = g_main_context_new();
	}

	void TearDown() override
	{
		while (g_main_context_iteration(context, FALSE)) {
		}
		g_main_context_unref(context);
	}

	/* An agent with UPnP on (the default) that has gathered on 127.0.0.1,
	 * which makes it take a client and ask for a port mapping. */
	NiceAgent *gathered_agent()
	{
		NiceAgent *agent = NICE_AGENT(g_object_new(NICE_TYPE_AGENT, "compatibility",
			NICE_COMPATIBILITY_RFC5245, "main-context", context, "ice-tcp", FALSE,
			"upnp-timeout", 100u, NULL));
		NiceAddress loopback;
		nice_address_init(&loopback);
		nice_address_set_from_string(&loopback, "127.0.0.1");
		nice_agent_add_local_address(agent, &loopback);
		guint stream = nice_agent_add_stream(agent, 1);
		bool done = false;
		g_signal_connect(agent, "candidate-gathering-done",
			G_CALLBACK(+[](NiceAgent *, guint, gpointer data) { *(bool *)data = true; }), &done);
		EXPECT_TRUE(nice_agent_gather_candidates(agent, stream));
		gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
		while (!done && g_get_monotonic_time() < end) {
			g_main_context_iteration(context, FALSE);
			g_usleep(1000);
		}
		EXPECT_TRUE(done) << "gathering ends at the UPnP time-out";
		g_signal_handlers_disconnect_matched(agent, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &done);
		return agent;
	}

	static guint handlers_for(gpointer client, gpointer agent)
	{
		guint count = 0;
		for (const char *name : {"mapped-external-port", "error-mapping-port"}) {
			guint id = g_signal_lookup(name, G_OBJECT_TYPE(client));
			count += g_signal_handlers_block_matched(client,
				(GSignalMatchType)(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA), id, 0, nullptr, nullptr, agent);
			g_signal_handlers_unblock_matched(client,
				(GSignalMatchType)(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA), id, 0, nullptr, nullptr, agent);
		}
		return count;
	}
};

} // namespace

TEST_F(NiceSharedUpnp, AgentsShareOneClientUntilUpnpIsTurnedOff)
{
	NiceAgent *first = gathered_agent();
	NiceAgent *second = gathered_agent();
	gpointer client = nice_agent_peek_upnp(first);
	ASSERT_NE(client, nullptr);
	EXPECT_EQ(nice_agent_peek_upnp(second), client);

	/* "upnp" off and on again: a new client for this agent and later ones;
	 * the first two keep the old one. */
	NiceAgent *third = NICE_AGENT(g_object_new(NICE_TYPE_AGENT, "main-context", context, NULL));
	g_object_set(third, "upnp", FALSE, NULL);
	g_object_set(third, "upnp", TRUE, NULL);
	g_object_unref(third);
	NiceAgent *fourth = gathered_agent();
	EXPECT_NE(nice_agent_peek_upnp(fourth), nullptr);
	EXPECT_NE(nice_agent_peek_upnp(fourth), client);
	EXPECT_EQ(nice_agent_peek_upnp(first), client);
	EXPECT_EQ(nice_agent_peek_upnp(second), client);

	for (NiceAgent *agent : {first, second, fourth})
		g_object_unref(agent);
	/* Turning UPnP off drops the process's client, as the module does
	 * after its tests. */
	g_object_unref(g_object_new(NICE_TYPE_AGENT, "upnp", FALSE, NULL));
}

TEST_F(NiceSharedUpnp, DisposedAgentIsNoLongerCalled)
{
	NiceAgent *gone = gathered_agent();
	NiceAgent *staying = gathered_agent();
	gpointer client = g_object_ref(nice_agent_peek_upnp(gone));
	ASSERT_EQ(nice_agent_peek_upnp(staying), client);
	EXPECT_EQ(handlers_for(client, gone), 2u);

	g_object_unref(gone);
	EXPECT_EQ(handlers_for(client, gone), 0u) << "both handlers of the disposed agent disconnected";
	EXPECT_EQ(handlers_for(client, staying), 2u) << "the other agent's handlers stay";

	/* The client reports a mapping and a failure: only the living agent
	 * hears of it (AddressSanitizer reports any use of the freed one). */
	g_signal_emit_by_name(client, "mapped-external-port", "UDP", "192.0.2.7", "", 4000u, "127.0.0.1",
		4000u, "libnice 0.1.13.1(kestrov)");
	GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "no router");
	g_signal_emit_by_name(client, "error-mapping-port", error, "UDP", 4000u, "127.0.0.1", 4000u,
		"libnice 0.1.13.1(kestrov)");
	g_error_free(error);
	while (g_main_context_iteration(context, FALSE)) {
	}

	g_object_unref(staying);
	g_object_unref(client);
	g_object_unref(g_object_new(NICE_TYPE_AGENT, "upnp", FALSE, NULL));
}
