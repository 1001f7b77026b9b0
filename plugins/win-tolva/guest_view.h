/* guest_view: what a time-limited guest is sent. A guest sees only the
 * private desktop: its RTSP clients get media only from frames that show
 * it, and video only from a key frame of such a frame on.
 *
 * How frames are told apart: the host application says it (plat
 * desk_input_shown). For each switch to the private desktop it tells the due
 * time of the first frame of its output rendered only from that desktop
 * (whatever scene the output shows) and handed on, however long after the
 * switch; every frame handed on with that due time or a later one shows the
 * private desktop, and frames rendered before it, and libobs' repeats of
 * those, have earlier due times. The word holds while the switch's
 * publication does (plat desk_input_held). libobs stamps each encoded
 * packet with the due time of its frame. So the view opens only once the
 * capture has told, at the time it told: a packet due before then is never
 * sent to a guest. The view closes before the input desktop changes away
 * from the private desktop, and whatever is sent after a close waits for
 * the next opening. A capture that never tells keeps the guest's picture
 * dark. The send thread learns all this from the desk layer without waiting
 * on X: a stalled or grabbed default display delays the guest's opening,
 * never another player's packets. */
#pragma once

#include <obs-module.h>

#include <stdint.h>

struct rtsp_client;

/* The private desktop was switched to and published as the input desktop:
 * the view opens once the capture tells from which frame on it shows it. */
void guest_view_open(void);
/* It may not be from now on: guests are sent nothing until the next open. */
void guest_view_close(void);
/* The due time (os_gettime_ns) from which guests are sent frames; 0 while
 * the view is closed or waits for the capture. Reads the capture's word
 * from the X server first (a round trip): never on the send thread. */
int64_t guest_view_since(void);

/* A client of a time-limited guest: a time-limited first player, or a
 * time-limited second player while secure mode lasts. */
bool rtsp_client_is_guest(const struct rtsp_client *client);
/* The packet may go to the client (stream 0 video, 1 audio); a guest that
 * waits for a key frame has one asked for. Called by the send thread only;
 * never waits on X. */
bool guest_view_passes(struct rtsp_client *client, int stream,
		       const struct encoder_packet *packet);
/* The time the packet's frame (or audio) was due, in os_gettime_ns. */
int64_t guest_view_packet_time(const struct encoder_packet *packet);
