/* A C program linked by the C linker against the engine: it needs no C++
 * run-time, as the patched libnice's programs link it. */
#include "kcp.h"

uint32_t kcp_c_header_conv(uint32_t conv);

int main(void)
{
	return kcp_c_header_conv(42) == 42 ? 0 : 1;
}
