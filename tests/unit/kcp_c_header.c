/* The engine's header as a C program sees it. */
#include "kcp.h"

uint32_t kcp_c_header_conv(uint32_t conv)
{
	KcpControlBlock *kcp = kcp_create(conv, NULL);
	uint32_t got;
	if (!kcp)
		return 0;
	kcp_set_nodelay(kcp, 2, 10, 2, 1);
	kcp->rx_minrto = 10;
	got = kcp->conv;
	kcp_release(kcp);
	return got;
}
