/* Looks at an agent's private state, which libnice's headers do not show:
 * the UPnP client it holds. Built with libnice's internal headers. */
#include "config.h"

#include "agent-priv.h"

void *nice_agent_peek_upnp(NiceAgent *agent)
{
	return agent->upnp;
}
