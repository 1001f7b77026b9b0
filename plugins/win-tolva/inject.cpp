#include "inject.h"

#include <obs-module.h>

bool inject_keyboard_connect(int32_t id)
{
	blog(LOG_DEBUG, "inject: keyboard %d, not built yet", id);
	return false;
}

void inject_keyboard_disconnect(void)
{
}

void inject_keyboard_release_all(void)
{
}

void inject_key(const struct key_event *, bool)
{
}

void inject_mouse_button(const struct mouse_event *, uint32_t, bool)
{
}

void inject_mouse_move(const struct mouse_event *)
{
}

void inject_mouse_move_in_window(const struct mouse_event *, plat::win_id)
{
}

void inject_mouse_wheel(const struct mouse_event *)
{
}

void inject_mouse_release_buttons(void)
{
}
