// The paired clients table, paired.ini and the client sessions, on a clock
// the tests set.
#include "pairing_fixture.h"

#include <gtest/gtest.h>
#include <util/bmem.h>
#include <util/config-file.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace pairing_fixture;
using Pairing = TableTest;

// One 600-second entry is live (1) from t0 to t0+599 and ended (-1) from t0+600 on. It is still
// reported as ended up to 7200 seconds past its end. The find at end+7200 answers -1 but removes
// the entry, so the repeated time then finds nothing (0). The cases share one entry and run in
// order, so reordering them changes what the table holds.
TEST_F(Pairing, FindAroundTheEndOfATimeLimit)
{
	const int64_t duration = 600;
	ASSERT_TRUE(add(entry("guest", t0, duration), false));
	struct {
		int64_t at;
		int expected;
	} cases[] = {
		{t0, 1},
		{t0 + duration - 1, 1},
		{t0 + duration, -1},
		{t0 + duration + 1, -1},
		{t0 + duration + 7199, -1},
		{t0 + duration + 7200, -1}, /* answers, then purges */
		{t0 + duration + 7200, 0},
	};
	for (const auto &c : cases) {
		// fake_now is the clock the fixture installed, so this moves the table's time without
		// sleeping; the streamed value is the offset from the end of the limit.
		fake_now = c.at;
		EXPECT_EQ(paired_host_find("guest", nullptr), c.expected) << "at end+" << c.at - t0 - duration;
	}
}

// entry() gives a duration of -1 membership 2, and such an entry answers 2 even after the clock
// moves 100 days.
TEST_F(Pairing, PermanentEntriesNeverEndAndDuplicatesAreRefused)
{
	paired_host a = entry("phone", t0, -1, 0, "Phone");
	ASSERT_TRUE(paired_host_add(&a, false));
	fake_now = t0 + 100 * 86400;
	paired_host out;
	EXPECT_EQ(paired_host_find("phone", &out), 2);
	EXPECT_STREQ(out.name, "Phone");
	EXPECT_EQ(paired_host_find("Phone", nullptr), 0) << "ids are case-sensitive";

	paired_host b = entry("phone", t0, -1, 0, "Other");
	// Loading the missing paired.ini creates it and gives the save below a file to write; the
	// entry added before the load is still found afterwards.
	ASSERT_TRUE(load_matched_host_from(ini.c_str()));
	// A second add of the same id is refused even with save set, yet the save still runs, as the
	// last check shows.
	EXPECT_FALSE(paired_host_add(&b, true));
	EXPECT_EQ(paired_host_find("phone", &out), 2);
	EXPECT_STREQ(out.name, "Phone") << "the table is unchanged";
	EXPECT_NE(read_file(ini).find("uuid=phone"), std::string::npos) << "but the file is rewritten";
}

// Eight threads add an entry with the same id at once, and exactly one add may succeed. Each round
// uses a new id so no round starts with the id already present, and 20 rounds give the race more
// chances to show.
TEST_F(Pairing, ConcurrentAddsOfOneIdAppendOnce)
{
	for (int round = 0; round < 20; round++) {
		std::string id = "same-" + std::to_string(round);
		paired_host e = entry(id, t0, -1);
		// Each thread adds its bool result, so the total is the number of successful adds.
		std::atomic<int> added{0};
		std::vector<std::thread> threads;
		for (int i = 0; i < 8; i++)
			threads.emplace_back([&] { added += paired_host_add(&e, false); });
		for (auto &t : threads)
			t.join();
		EXPECT_EQ(added.load(), 1) << id;
	}
}

// Only permanent entries reach the file, in sections named after their table positions: the
// expected host_0 and host_2 leave out the timed entry at position 1. The single save on the third
// add writes perm-a too, though perm-a was added without saving.
TEST_F(Pairing, IniHoldsPermanentEntriesOnly)
{
	ASSERT_TRUE(load_matched_host_from(ini.c_str()));
	ASSERT_TRUE(add(entry("perm-a", t0, -1, 0, "A"), false));
	ASSERT_TRUE(add(entry("timed", t0, 600), false));
	// A name with CR, LF and a backslash, which the reload below must give back byte for byte.
	const std::string crlf_name = "line one\r\nline two\\end";
	ASSERT_TRUE(add(entry("perm-b", t0 + 5, -1, 0, crlf_name), true));

	config_t *cfg = nullptr;
	ASSERT_EQ(config_open(&cfg, ini.c_str(), CONFIG_OPEN_EXISTING), CONFIG_SUCCESS);
	ASSERT_EQ(config_num_sections(cfg), 2u);
	EXPECT_STREQ(config_get_section(cfg, 0), "host_0");
	EXPECT_STREQ(config_get_section(cfg, 1), "host_2");
	EXPECT_EQ(config_get_int(cfg, "host_2", "add_time"), t0 + 5);
	config_close(cfg);

	struct stat st;
	ASSERT_EQ(stat(ini.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u) << "it holds bearer ids";
	// A save leaves no paired.ini.tmp behind; FailedSaveKeepsTheStoredFile shows a save needs that
	// name to be free.
	EXPECT_FALSE(fs::exists(ini + ".tmp"));

	// Clearing the table and loading again proves the values come from the file: the timed entry,
	// never written, is gone.
	paired_hosts_reset();
	ASSERT_TRUE(load_matched_host_from(ini.c_str()));
	paired_host out;
	EXPECT_EQ(paired_host_find("perm-b", &out), 2);
	EXPECT_EQ(std::string(out.name), crlf_name) << "a name with CR and LF round-trips exactly";
	EXPECT_EQ(out.add_time, t0 + 5);
	EXPECT_EQ(out.membership, 2u);
	EXPECT_EQ(paired_host_find("perm-a", nullptr), 2);
	EXPECT_EQ(paired_host_find("timed", nullptr), 0);
}

TEST_F(Pairing, IniSectionsThatLoadAndThoseThatDoNot)
{
	// The unnamed ofstream is destroyed at the end of this statement, which closes and flushes the
	// file before the load reads it.
	std::ofstream(ini) << "[host_0]\nuuid=no-name\nadd_time=5\n"
			   << "[host_1]\nname=no uuid\n"
			   << "[host_2]\nuuid=" << std::string(260, 'x') << "\nname=too long\n"
			   << "[host_3]\nuuid=" << std::string(259, 'y') << "\nname=longest\n"
			   << "[host_4]\nuuid=\nname=empty id\n";
	// Each section tests one load rule. A missing name loads as unknown, a missing or empty uuid
	// drops the section, a uuid of 260 characters is dropped, and one of 259 loads.
	ASSERT_TRUE(load_matched_host_from(ini.c_str()));
	paired_host out;
	EXPECT_EQ(paired_host_find("no-name", &out), 2);
	EXPECT_STREQ(out.name, "unknown");
	EXPECT_EQ(out.add_time, 5);
	EXPECT_EQ(paired_host_find(std::string(260, 'x').c_str(), nullptr), 0);
	// The 260-character id is dropped whole, not cut to 259, so its 259-character prefix is not
	// found either.
	EXPECT_EQ(paired_host_find(std::string(259, 'x').c_str(), nullptr), 0);
	EXPECT_EQ(paired_host_find(std::string(259, 'y').c_str(), nullptr), 2);
	EXPECT_EQ(paired_host_find("", nullptr), 0) << "an empty id pairs nobody";
}

TEST_F(Pairing, FailedSaveKeepsTheStoredFile)
{
	ASSERT_TRUE(load_matched_host_from(ini.c_str()));
	ASSERT_TRUE(add(entry("kept", t0, -1), true));
	std::string before = read_file(ini);
	// A folder named paired.ini.tmp makes creating the temporary file fail. The add still reports
	// success and the stored file keeps its old bytes.
	fs::create_directory(ini + ".tmp"); /* the temporary file cannot be made */
	EXPECT_TRUE(add(entry("new", t0, -1), true));
	EXPECT_EQ(read_file(ini), before);
	EXPECT_EQ(paired_host_find("new", nullptr), 2) << "the table keeps the entry";
}

TEST_F(Pairing, MissingFileIsCreatedEmptyAndPrivate)
{
	ASSERT_TRUE(load_matched_host_from(ini.c_str()));
	struct stat st;
	ASSERT_EQ(stat(ini.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	// Loading fails when the folders above the file do not exist.
	EXPECT_FALSE(load_matched_host_from((dir / "no" / "such" / "paired.ini").c_str()));
}

// Of the three entries, only the timed one with a positive duration is changed. Its time restarts
// at the current clock, t0+10, with the new duration and membership, so it ends at t0+510 and is
// found live (1). The permanent and zero-duration entries keep their durations.
TEST_F(Pairing, UpdateByToken)
{
	ASSERT_TRUE(add(entry("perm-tok", t0, -1), false));
	ASSERT_TRUE(add(entry("zero-tok", t0, 0), false));
	ASSERT_TRUE(add(entry("svc-tok-1", t0 - 50, 100), false));
	fake_now = t0 + 10;

	EXPECT_FALSE(paired_host_update_by_token("", 500, 3)) << "an empty token matches nothing";
	EXPECT_FALSE(paired_host_update_by_token("tok", -1, 3)) << "a negative duration changes nothing";
	EXPECT_TRUE(paired_host_update_by_token("tok", 500, 3));
	paired_host out;
	ASSERT_EQ(paired_host_find("svc-tok-1", &out), 1);
	EXPECT_EQ(out.add_time, t0 + 10);
	EXPECT_EQ(out.duration, 500);
	EXPECT_EQ(out.membership, 3u);
	EXPECT_FALSE(paired_host_update_by_token("tok", 500, 3)) << "nothing left to change";
	ASSERT_EQ(paired_host_find("perm-tok", &out), 2);
	EXPECT_EQ(out.duration, -1);
	// The result is ignored here; only the duration of zero-tok is checked.
	paired_host_find("zero-tok", &out);
	EXPECT_EQ(out.duration, 0);
}

// Callback for paired_host_foreach_timed: arg is the vector passed along with it, and the uuid of
// each visited entry is copied into it.
void collect(void *arg, paired_host *e)
{
	((std::vector<std::string> *)arg)->push_back(e->uuid);
}

// The walk reports t2 then t1, the reverse of the order they were added. It leaves out both the
// permanent entry and the one added for player 1.
TEST_F(Pairing, TimedWalkAndLiveGuest)
{
	ASSERT_TRUE(add(entry("p", t0, -1), false));
	ASSERT_TRUE(add(entry("t1", t0, 100), false));
	ASSERT_TRUE(add(entry("guest", t0, 50, 1), false));
	ASSERT_TRUE(add(entry("t2", t0, 200), false));
	std::vector<std::string> seen;
	EXPECT_TRUE(paired_host_foreach_timed(collect, &seen));
	EXPECT_EQ(seen, (std::vector<std::string>{"t2", "t1"}));

	EXPECT_TRUE(paired_host_has_live_guest());
	// At t0+50 the 50-second entry reaches add_time+duration, and has_live_guest turns false at
	// exactly that second, the same point at which find reports an entry as ended.
	fake_now = t0 + 50;
	EXPECT_FALSE(paired_host_has_live_guest());
}

// An unset code equals nothing, not even the empty string. Setting the empty string leaves the
// code unset, and clear drops a set code.
TEST_F(Pairing, MatchCode)
{
	EXPECT_FALSE(match_code_is_set());
	EXPECT_FALSE(match_code_equals(""));
	match_code_set("1234");
	EXPECT_TRUE(match_code_is_set());
	EXPECT_TRUE(match_code_equals("1234"));
	EXPECT_FALSE(match_code_equals("12345"));
	match_code_set("");
	EXPECT_FALSE(match_code_is_set());
	match_code_set("9");
	match_code_clear();
	EXPECT_FALSE(match_code_equals("9"));
}

// Taking the code: the right one consumes it; wrong ones are counted and the
// last allowed one consumes it too; a new code starts the count afresh.
TEST_F(Pairing, MatchCodeTakenOnceAndGuessingLimited)
{
	// Steps run in order on the one shared code, so each row depends on those before it.
	struct step {
		const char *set; // a new code before the try, or nullptr
		const char *tried;
		match_code_result result;
	} steps[] = {
		{nullptr, "1234", MATCH_CODE_NONE},
		{"1234", "1234", MATCH_CODE_TAKEN},
		{nullptr, "1234", MATCH_CODE_NONE},
		{"1234", "0000", MATCH_CODE_WRONG},
		{nullptr, "0001", MATCH_CODE_WRONG},
		{nullptr, "0002", MATCH_CODE_WRONG},
		{nullptr, "1234", MATCH_CODE_TAKEN}, // the count ends with success
		{"5678", "0000", MATCH_CODE_WRONG},
		{nullptr, "0001", MATCH_CODE_WRONG},
		{nullptr, "0002", MATCH_CODE_WRONG},
		{nullptr, "0003", MATCH_CODE_WRONG},
		{nullptr, "0004", MATCH_CODE_EXHAUSTED},
		{nullptr, "5678", MATCH_CODE_NONE},
		{"2468", "0000", MATCH_CODE_WRONG},
		{"1357", "0000", MATCH_CODE_WRONG}, // a new code: a new count
		{nullptr, "0001", MATCH_CODE_WRONG},
		{nullptr, "0002", MATCH_CODE_WRONG},
		{nullptr, "0003", MATCH_CODE_WRONG},
		{nullptr, "1357", MATCH_CODE_TAKEN},
	};
	// The table is written for a limit of 5. The fifth wrong try in a row returns
	// MATCH_CODE_EXHAUSTED and clears the code, so the right 5678 afterwards finds none.
	static_assert(MATCH_CODE_MAX_WRONG == 5);
	int i = 0;
	for (const step &s : steps) {
		if (s.set)
			match_code_set(s.set);
		EXPECT_EQ(match_code_take(s.tried), s.result) << "step " << i;
		// A code remains set only after a wrong try; a take, an exhaustion or a try with no code
		// set all leave none.
		EXPECT_EQ(match_code_is_set(), s.result == MATCH_CODE_WRONG) << "step " << i;
		i++;
	}

	// Many callers with the right code at once: exactly one takes it.
	for (int round = 0; round < 20; round++) {
		// Each round sets a code that differs from the one before, so a code left over from the
		// last round would not match this round's try.
		match_code_set(round % 2 ? "4711" : "1147");
		std::atomic<int> taken{0};
		// The callers spin on go until all eight are started, so their takes overlap as much as
		// possible.
		std::atomic<bool> go{false};
		std::vector<std::thread> callers;
		for (int t = 0; t < 8; t++)
			callers.emplace_back([&] {
				while (!go)
					;
				taken += match_code_take(round % 2 ? "4711" : "1147") == MATCH_CODE_TAKEN;
			});
		go = true;
		for (auto &c : callers)
			c.join();
		EXPECT_EQ(taken, 1) << "round " << round;
	}
}

// Fills every slot, checks that the pool refuses one more, then frees one and reuses it. The count
// of 4 for player 0 holds when CLIENT_SESSION_COUNT is 4.
TEST_F(Pairing, SessionSlots)
{
	client_session *s[CLIENT_SESSION_COUNT];
	for (auto &slot : s) {
		slot = session_alloc("enet", 0);
		ASSERT_NE(slot, nullptr);
		EXPECT_EQ(slot->expiry, t0 + 30) << "an unproven client has 30 seconds";
	}
	EXPECT_EQ(session_alloc("tcp", 1), nullptr);
	EXPECT_EQ(session_count_for_player(0), 4);
	client_session outside = {};
	session_free(&outside); /* ignored */
	session_free(s[2]);
	client_session *again = session_alloc("nice", 1);
	// The freed slot is the one handed out again, with its kind and player replaced.
	EXPECT_EQ(again, s[2]);
	EXPECT_STREQ(again->kind, "nice");
	EXPECT_EQ(session_count_for_player(1), 1);
	EXPECT_EQ(session_count_paired_for_player(1), 0) << "an unproven client holds no input";
	again->paired = 1;
	EXPECT_EQ(session_count_paired_for_player(1), 1);
	EXPECT_EQ(session_count_paired_for_player(0), 0);
}

// At t0+10 a refresh, then a tick for each session, sets each expiry from the table. A timed id
// ends at add_time+duration, t0+1000, with its next check 300 seconds ahead. A permanent id gets
// 0, an id not in the table expires now, and a session with no id keeps its 30-second start.
TEST_F(Pairing, SessionRefreshAndChecks)
{
	ASSERT_TRUE(add(entry("timed", t0, 1000), false));
	ASSERT_TRUE(add(entry("member", t0, -1), false));
	client_session *timed = session_alloc("enet", 0);
	client_session *member = session_alloc("tcp", 0);
	client_session *stranger = session_alloc("nice", 0);
	client_session *unproven = session_alloc("enet", 0);
	strcpy(timed->uniqueid, "timed");
	strcpy(member->uniqueid, "member");
	strcpy(stranger->uniqueid, "nobody");

	fake_now = t0 + 10;
	session_refresh_all();
	for (auto *s : {timed, member, stranger, unproven})
		session_tick(s, fake_now);
	EXPECT_EQ(timed->expiry, t0 + 1000);
	EXPECT_EQ(timed->next_check, t0 + 10 + 300);
	EXPECT_EQ(member->expiry, 0);
	EXPECT_EQ(stranger->expiry, t0 + 10) << "an unknown id expires at once";
	EXPECT_EQ(unproven->expiry, t0 + 30) << "a client that said nothing yet keeps its time";
	EXPECT_EQ(unproven->next_check, t0 + 30);

	// next_check must be strictly passed: t0+310 does nothing, while t0+311 schedules the next
	// check at 311+300, which is t0+611.
	session_tick(timed, t0 + 310);
	EXPECT_EQ(timed->next_check, t0 + 310) << "no check before next_check has passed";
	session_tick(timed, t0 + 311);
	EXPECT_EQ(timed->next_check, t0 + 611);
	session_tick(member, t0 + 5000);
	EXPECT_EQ(member->next_check, t0 + 30) << "a member is never checked";
}

// Replies go to a hand-made 16-byte heap buffer. A piece is written only if it fits along with its
// NUL, and a piece that does not fit leaves reply_len as it was.
TEST_F(Pairing, SessionPrintfCountsOnlyWholePieces)
{
	client_session *s = session_alloc("enet", 0);
	s->reply_heap = (uint8_t *)bzalloc(16);
	s->reply_cap = 16;
	EXPECT_EQ(session_printf(s, "%s", "0123456789"), 10);
	EXPECT_LE(session_printf(s, "%s", "abcdef"), 0) << "needs 6 bytes and a NUL, 6 left";
	EXPECT_EQ(s->reply_len, 10u);
	EXPECT_EQ(session_printf(s, "%s", "abc"), 3) << "a shorter piece still fits";
	EXPECT_EQ(std::string((char *)s->reply_heap, s->reply_len), "0123456789abc");
	session_free(s);
	// session_free releases the heap buffer and sets reply_heap in the slot back to null.
	EXPECT_EQ(s->reply_heap, nullptr);

	s = session_alloc("enet", 0);
	// With no heap buffer the inline one is used. A string of exactly CLIENT_SESSION_BUFFER
	// characters leaves no room for its NUL and is refused, so the next piece starts at the front.
	std::string big(CLIENT_SESSION_BUFFER, 'x');
	EXPECT_LE(session_printf(s, "%s", big.c_str()), 0);
	EXPECT_EQ(session_printf(s, "%s", "<Root/>"), 7);
	EXPECT_STREQ(s->reply_inline, "<Root/>");
}

} // namespace
