/* Filled by the secure-mode work; until then the host never locks down and
 * stays on its default desktop. */
#include "secure_mode.h"

bool is_secure_mode(void)
{
	return false;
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
