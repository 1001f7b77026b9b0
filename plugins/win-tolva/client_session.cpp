/* Filled by the pairing work; until then no session is handed out. */
#include "client_session.h"

struct client_session *session_alloc(const char *, uint32_t)
{
	return nullptr;
}

void session_free(struct client_session *)
{
}

int session_count_for_player(uint32_t)
{
	return 0;
}

bool session_is_member(const struct client_session *)
{
	return false;
}

void session_refresh_all(void)
{
}

void session_tick(struct client_session *, int64_t)
{
}

int session_printf(struct client_session *, const char *, ...)
{
	return 0;
}
