// Fuzzes the request parsing of the command handler: the first byte picks
// the session's player, the rest is the request. Every reply must stay
// inside its buffer.
#include "client_session.h"
#include "http_command.h"
#include "paired_hosts.h"

#include <util/base.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

// Defined in fuzz_stubs.cpp and filled in by LLVMFuzzerInitialize.
extern char fuzz_icon_path[260];

static std::string folder;
static unsigned runs;

static void quiet(int, const char *, va_list, void *)
{
}

// Rebuilds the paired-host table from paired.ini in the temporary folder plus four entries.
// "member" never expires, "timed" and "guest" last an hour, and "guest" belongs to player 1.
// "ended" was added 10 seconds ago with a duration of 1, so it has already expired.
static void fill_table(void)
{
	paired_hosts_reset();
	load_matched_host_from((folder + "/paired.ini").c_str());
	match_code_set("1234");
	struct {
		const char *uuid;
		int64_t duration;
		uint32_t player;
	} entries[] = {{"member", -1, 0}, {"timed", 3600, 0}, {"guest", 3600, 1}, {"ended", 1, 0}};
	for (const auto &e : entries) {
		paired_host h = {};
		snprintf(h.uuid, sizeof(h.uuid), "%s", e.uuid);
		snprintf(h.name, sizeof(h.name), "token-%s", e.uuid);
		h.add_time = paired_hosts_now() - (e.duration == 1 ? 10 : 0);
		h.duration = e.duration;
		h.player = e.player;
		paired_host_add(&h, false);
	}
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	base_set_log_handler(quiet, nullptr);
	char tmpl[] = "/tmp/tolva-fuzz-XXXXXX";
	// Every run shares one fresh folder, which holds paired.ini and the icon file.
	folder = mkdtemp(tmpl);
	snprintf(fuzz_icon_path, sizeof(fuzz_icon_path), "%s/icon.png", folder.c_str());
	FILE *f = fopen(fuzz_icon_path, "wb");
	// The icon file holds just six bytes from the start of the PNG signature.
	fwrite("\x89PNG\r\n", 1, 6, f);
	fclose(f);
	fill_table();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size - 1 > CLIENT_SESSION_BUFFER)
		return 0;
	// Every 2000th run resets the table so it does not keep growing across runs.
	if (++runs % 2000 == 0)
		fill_table(); /* invitations keep adding entries */
	// The low bit of the first byte chooses player 0 or 1.
	client_session *s = session_alloc("enet", data[0] & 1);
	memcpy(s->request, data + 1, size - 1);
	s->request_len = (uint32_t)(size - 1);
	http_handle_command(s);
	// Without a heap reply, the reply must fit in the fixed buffer of CLIENT_SESSION_BUFFER bytes.
	uint32_t cap = s->reply_heap ? s->reply_cap : CLIENT_SESSION_BUFFER;
	if (s->reply_len > cap)
		abort();
	// Reads the last heap byte so that a heap reply shorter than reply_len is caught. The atomic
	// load keeps the read from being removed.
	if (s->reply_heap && s->reply_len)
		(void)__atomic_load_n(&s->reply_heap[s->reply_len - 1], __ATOMIC_RELAXED);
	session_free(s);
	return 0;
}
