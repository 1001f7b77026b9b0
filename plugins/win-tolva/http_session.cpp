#include "http_session.h"

#include <obs-module.h>

static uint32_t snapshot_total_frames;
static uint32_t snapshot_lagged_frames;

int http_session_init(void)
{
	blog(LOG_DEBUG, "http session: not built yet");
	return 0;
}

int http_session_cleanup(void)
{
	return 0;
}

void frame_counters_snapshot(void)
{
	snapshot_total_frames = obs_get_total_frames();
	snapshot_lagged_frames = obs_get_lagged_frames();
}

void report_session_status(struct client_session *, bool connected, int played)
{
	blog(LOG_DEBUG, "report_session_status %d %d: not built yet", connected, played);
}
