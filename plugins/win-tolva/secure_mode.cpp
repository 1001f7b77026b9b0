/* Filled by the secure mode work; until then nothing is locked down. */
#include "secure_mode.h"

void enter_secure_mode(void)
{
}

void attach_thread_to_active_desktop(void)
{
}
