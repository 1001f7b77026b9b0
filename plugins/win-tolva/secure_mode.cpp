/* Filled by the secure-mode work; until then the host is never locked down. */
#include "secure_mode.h"

bool is_secure_mode(void)
{
	return false;
}
