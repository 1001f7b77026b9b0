/* Control messages and input dispatch; one control slot per player. */
#pragma once

void control_init(void);
void control_cleanup(void);
