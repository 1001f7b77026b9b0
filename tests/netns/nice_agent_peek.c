/* Looks at an agent's private state, which libnice's headers do not show:
 * the UPnP client it holds, a component's pseudo-TCP socket. Built with
 * libnice's internal headers. */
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
