/* libnice's own pseudo-TCP test programs, run a second time with every
 * socket carrying its segments inside KCP: their sources are compiled with
 * pseudo_tcp_socket_new renamed to the function below, which turns KCP on
 * when TOLVA_PSEUDOTCP_KCP is set in the environment. */
#include <stdio.h>
#include <stdlib.h>

#include "pseudotcp.h"

PseudoTcpSocket *tolva_test_pseudo_tcp_socket_new(guint32 conversation,
		PseudoTcpCallbacks *callbacks);

PseudoTcpSocket *tolva_test_pseudo_tcp_socket_new(guint32 conversation,
		PseudoTcpCallbacks *callbacks)
{
	PseudoTcpSocket *sock = pseudo_tcp_socket_new(conversation, callbacks);
	if (getenv("TOLVA_PSEUDOTCP_KCP") && !pseudo_tcp_socket_enable_kcp(sock)) {
		fprintf(stderr, "pseudo_tcp_socket_enable_kcp failed\n");
		abort();
	}
	return sock;
}
