/* Filled by the pairing work; until then nothing is paired. */
#include "paired_hosts.h"

int paired_host_find(const char *, struct paired_host *)
{
	return 0;
}

bool paired_host_add(const struct paired_host *, bool)
{
	return false;
}

bool paired_host_update_by_token(const char *, int64_t, uint32_t)
{
	return false;
}

bool paired_host_foreach_timed(void (*)(void *, struct paired_host *), void *)
{
	return false;
}

bool paired_host_has_live_guest(void)
{
	return false;
}

bool load_matched_host(void)
{
	return false;
}

bool match_code_is_set(void)
{
	return false;
}

void match_code_clear(void)
{
}
