/* Filled by the windows work; until then there is no window. */
#include "win.h"

namespace plat {

win_id win_foreground()
{
	return 0;
}

win_id win_parent(win_id)
{
	return 0;
}

bool win_is_minimized(win_id)
{
	return false;
}

bool win_set_foreground(win_id)
{
	return false;
}

bool win_restore(win_id)
{
	return false;
}

} // namespace plat
