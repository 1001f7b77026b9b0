/* The module's libobs entry points and its start-up helpers. */
#pragma once

/* Plugs the virtual pad of main_controller_id unless that once succeeded. */
void plug_default_pad(void);
/* Connects the virtual keyboard of keyboard_id. */
void connect_default_keyboard(void);
