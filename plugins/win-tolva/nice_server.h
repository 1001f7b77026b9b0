/* The ICE-stream servers, one per player. */
#pragma once

int nice_server_start(void);
void nice_server_stop(void);

#include <stddef.h>
#include <stdint.h>

struct _GIOStream;

/* One frame on the instance's stream, from any thread but the instance's:
 * the byte count, or -1. */
int nice_server_send(struct _GIOStream *stream, const void *bytes, size_t length,
		     uint8_t frame_type);
