/* Looks at an agent's private state, which libnice's headers do not show:
 * the UPnP client it holds, a component's pseudo-TCP socket and its clock.
 * Built with libnice's internal headers. */
#include "config.h"

#include "agent-priv.h"

void *nice_agent_peek_upnp(NiceAgent *agent)
{
	return agent->upnp;
}

/* The pseudo-TCP socket of a reliable agent's component, or NULL. */
PseudoTcpSocket *nice_agent_peek_pseudotcp(NiceAgent *agent, guint stream_id, guint component_id)
{
	NiceStream *stream;
	NiceComponent *component;
	PseudoTcpSocket *sock = NULL;

	agent_lock(agent);
	if (agent_find_component(agent, stream_id, component_id, &stream, &component))
		sock = component->tcp;
	agent_unlock(agent);
	return sock;
}

/* A reliable component's pseudo-TCP clock: when its source is due (GLib's
 * ready time, microseconds) and when the socket last asked to be clocked
 * (milliseconds). FALSE without a clock source. */
gboolean nice_agent_peek_tcp_clock(NiceAgent *agent, guint stream_id, guint component_id, gint64 *ready_us,
				   guint64 *wanted_ms)
{
	NiceStream *stream;
	NiceComponent *component;
	gboolean found = FALSE;

	agent_lock(agent);
	if (agent_find_component(agent, stream_id, component_id, &stream, &component) && component->tcp_clock) {
		*ready_us = g_source_get_ready_time(component->tcp_clock);
		*wanted_ms = component->last_clock_timeout;
		found = TRUE;
	}
	agent_unlock(agent);
	return found;
}
