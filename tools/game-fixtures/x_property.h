/* Both fixtures with windows set their X properties the same way. */
#pragma once

#include <xcb/xcb.h>

#include <stdlib.h>
#include <string.h>

/* Sets the property `name` of window w (its atom interned on the way). */
static inline void set_property(xcb_connection_t *c, xcb_window_t w, const char *name,
				xcb_atom_t type, int format, uint32_t len, const void *data)
{
	xcb_intern_atom_reply_t *r =
		xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), nullptr);
	if (!r)
		return;
	xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, r->atom, type, (uint8_t)format, len, data);
	free(r);
}
