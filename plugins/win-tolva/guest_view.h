/* guest_view: what a time-limited guest is sent. A guest sees only the
 * private desktop: its RTSP clients get media only from frames the capture
 * took while the private desktop was the input desktop, and video only from
 * a key frame of such a frame on.
 *
 * How frames are told apart: the host application points its capture at the
 * input desktop before it renders each frame (it reads the input desktop at
 * the start of every frame, plat desk), and libobs stamps each frame with
 * the time that frame was due, which is never later than that start. So a
 * frame stamped after the private desktop was published as the input
 * desktop shows it. The view closes before the input desktop changes away
 * from it, and whatever is sent after a close waits for the next opening. */
#pragma once

#include <obs-module.h>

#include <stdint.h>

struct rtsp_client;

/* The private desktop is the published input desktop from now on. */
void guest_view_open(void);
/* It may not be from now on: guests are sent nothing until the next open. */
void guest_view_close(void);
/* When the view last opened (os_gettime_ns), 0 while it is closed. */
int64_t guest_view_since(void);

/* A client of a time-limited guest: a time-limited first player, or a
 * time-limited second player while secure mode lasts. */
bool rtsp_client_is_guest(const struct rtsp_client *client);
/* The packet may go to the client (stream 0 video, 1 audio); a guest that
 * waits for a key frame has one asked for. Called by the send thread only. */
bool guest_view_passes(struct rtsp_client *client, int stream,
		       const struct encoder_packet *packet);
/* The time the packet's frame (or audio) was due, in os_gettime_ns. */
int64_t guest_view_packet_time(const struct encoder_packet *packet);
