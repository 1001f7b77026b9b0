// Two libnice agents on one main context, joined over loopback: gathering,
// the exchange of credentials and candidates, and waiting for their states.
#pragma once

#include <agent.h>
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

struct NiceSide {
	NiceAgent *agent = nullptr;
	guint stream = 0;
	bool gathered = false;
	std::vector<guint> states; // component 1, in the order reported
	std::string received;      // data read by the agent's receive callback
};

class NiceAgents : public ::testing::Test {
protected:
	GMainContext *context = nullptr;
	NiceSide a, b;

	void SetUp() override { context = g_main_context_new(); }

	void TearDown() override
	{
		for (NiceSide *side : {&a, &b})
			if (side->agent)
				g_object_unref(side->agent);
		while (g_main_context_iteration(context, FALSE)) {
		}
		g_main_context_unref(context);
	}

	// Runs the context until pred holds, for up to `seconds`.
	template <typename Pred> bool run_until(Pred pred, int seconds = 10)
	{
		gint64 end = g_get_monotonic_time() + (gint64)seconds * G_USEC_PER_SEC;
		while (!pred()) {
			if (g_get_monotonic_time() > end)
				return false;
			g_main_context_iteration(context, FALSE);
			g_usleep(1000);
		}
		return true;
	}

	static void on_gathered(NiceAgent *, guint, gpointer data)
	{
		static_cast<NiceSide *>(data)->gathered = true;
	}

	static void on_state(NiceAgent *, guint, guint component, guint state, gpointer data)
	{
		if (component == 1)
			static_cast<NiceSide *>(data)->states.push_back(state);
	}

	static void on_receive(NiceAgent *, guint, guint, guint len, gchar *buf, gpointer data)
	{
		static_cast<NiceSide *>(data)->received.append(buf, len);
	}

	// An agent without UPnP on 127.0.0.1 with one stream of one component,
	// gathering started; UDP candidates only, or TCP ones only; on `port`
	// alone when it is given.
	void make(NiceSide &side, gboolean controlling, bool tcp = false, bool reliable = false,
		  guint port = 0)
	{
		side.agent = NICE_AGENT(g_object_new(NICE_TYPE_AGENT, "compatibility",
			NICE_COMPATIBILITY_RFC5245, "main-context", context, "upnp", FALSE,
			"controlling-mode", controlling, "reliable", (gboolean)reliable, NULL));
		g_object_set(side.agent, "ice-tcp", (gboolean)tcp, NULL);
		g_object_set(side.agent, "ice-udp", (gboolean)!tcp, NULL);
		NiceAddress loopback;
		nice_address_init(&loopback);
		ASSERT_TRUE(nice_address_set_from_string(&loopback, "127.0.0.1"));
		ASSERT_TRUE(nice_agent_add_local_address(side.agent, &loopback));
		side.stream = nice_agent_add_stream(side.agent, 1);
		ASSERT_GT(side.stream, 0u);
		if (port)
			nice_agent_set_port_range(side.agent, side.stream, 1, port, port);
		g_signal_connect(side.agent, "candidate-gathering-done", G_CALLBACK(on_gathered), &side);
		g_signal_connect(side.agent, "component-state-changed", G_CALLBACK(on_state), &side);
		ASSERT_TRUE(nice_agent_attach_recv(side.agent, side.stream, 1, context, on_receive, &side));
		ASSERT_TRUE(nice_agent_gather_candidates(side.agent, side.stream));
	}

	static void tell(NiceSide &from, NiceSide &to)
	{
		gchar *ufrag = nullptr, *pwd = nullptr;
		ASSERT_TRUE(nice_agent_get_local_credentials(from.agent, from.stream, &ufrag, &pwd));
		ASSERT_TRUE(nice_agent_set_remote_credentials(to.agent, to.stream, ufrag, pwd));
		g_free(ufrag);
		g_free(pwd);
		GSList *candidates = nice_agent_get_local_candidates(from.agent, from.stream, 1);
		ASSERT_NE(candidates, nullptr);
		ASSERT_GT(nice_agent_set_remote_candidates(to.agent, to.stream, 1, candidates), 0);
		g_slist_free_full(candidates, (GDestroyNotify)nice_candidate_free);
	}

	static bool ready(const NiceSide &side)
	{
		return !side.states.empty() && side.states.back() == NICE_COMPONENT_STATE_READY;
	}

	// Both agents made, gathered, told of each other and READY.
	void connect_pair(bool tcp = false, bool reliable = false)
	{
		make(a, TRUE, tcp, reliable);
		make(b, FALSE, tcp, reliable);
		ASSERT_TRUE(run_until([&] { return a.gathered && b.gathered; }));
		tell(a, b);
		tell(b, a);
		ASSERT_TRUE(run_until([&] { return ready(a) && ready(b); }));
	}
};
