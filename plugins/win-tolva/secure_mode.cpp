/* Filled by the secure-mode work; until then the host never locks down and
 * stays on its default desktop. */
#include "secure_mode.h"

bool is_secure_mode(void)
{
	return false;
}

void enter_secure_mode(void)
{
}

void attach_thread_to_active_desktop(void)
{
}

bool switch_desktop(int)
{
	return false;
}

bool private_desktop_active(void)
{
	return false;
}

void hide_windows(void)
{
}
