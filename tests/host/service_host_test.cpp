// The icon report of the module in the test host, against the stand-in
// service: the first scene order starts the reports, game data from the
// reply reaches the game list, and a reply with an empty game data array
// still tells the host again which scenes need new capture settings.
#include "host.h"
#include "host_log.h"

#include "../peer/service_stub.h"
#include "../unit/test_text.h"
#include "../unit/test_wait.h"
#include "module_symbols.h"

#include <gtest/gtest.h>
#include <obs.h>

#include <glib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string md5_text(const char *text)
{
	gchar *md5 = g_compute_checksum_for_string(G_CHECKSUM_MD5, text, -1);
	std::string s = md5;
	g_free(md5);
	return s;
}

// Game reports received whose icon hashes (one per scene of the host, '|'
// between them) include `hash`.
size_t game_reports(ServiceStub &stub, const std::string &hash)
{
	size_t n = 0;
	for (obs_data_t *d : stub.received()) {
		obs_data_t *q = obs_data_get_obj(d, "query");
		obs_data_t *body = obs_data_create_from_json(obs_data_get_string(d, "body"));
		std::string hashes = "|" + std::string(obs_data_get_string(body, "icon_hashes")) + "|";
		n += strcmp(obs_data_get_string(d, "path"), "/api/gamedb/") == 0 &&
		     strcmp(obs_data_get_string(d, "method"), "POST") == 0 &&
		     obs_data_has_user_value(q, "nonce") &&
		     hashes.find("|" + hash + "|") != std::string::npos;
		obs_data_release(body);
		obs_data_release(q);
		obs_data_release(d);
	}
	return n;
}

// How often the module told the host which scenes to update.
size_t scene_updates()
{
	std::string log(tolva_host_syslog(nullptr, 0), '\0');
	log.resize(tolva_host_syslog(log.data(), log.size() + 1));
	size_t n = 0;
	for (size_t at = log.find("notify_scene_should_update"); at != std::string::npos;
	     at = log.find("notify_scene_should_update", at + 1))
		n++;
	return n;
}

TEST(ServiceHost, IconReportAndTheClosingCallOfGameData)
{
	host_log_capture_start();
	ServiceStub stub;
	if (!stub.start()) {
		if (stub.unconfigured())
			GTEST_SKIP() << stub.why();
		FAIL() << "the stand-in service did not start: " << stub.why();
	}
	fs::path root = stub.root();
	setenv("XDG_CONFIG_HOME", (root / "xdg").c_str(), 1);
	fs::create_directories(root / "xdg/brivak/cache/icons");
	std::ofstream(root / "xdg/brivak/cache/icons/g-svc.png") << "abc";
	const std::string hash = md5_text("abc");

	// The first report brings game data for the game; every later one an
	// empty array.
	stub.plan(R"({"answers": [{"reply": {"gamedbs": [{"icon_hash": ")" + hash +
		  R"(", "id": 7, "gamedb_id": 7, "launcher_cmd_overide": "store.exe -run|svc-extra.exe"}]}}],
		      "default": {"reply": {"gamedbs": []}}})");

	host_options opts;
	opts.config_dir = (root / "plugin_config").string();
	opts.module_path = TOLVA_MODULE_PATH;
	opts.module_data = TOLVA_MODULE_DATA;
	opts.games = {{"g-svc", "Svc:" + root.string() + ":svc.exe"}};
	ASSERT_TRUE(host_startup(opts));
	ASSERT_NE(host_create_output(opts), nullptr);
	void (*apply_scene_order)(obs_data_t *) = nullptr;
	void (*request_icon_report)(void) = nullptr;
	ASSERT_TRUE(module_symbol("_Z17apply_scene_orderP8obs_data", apply_scene_order));
	ASSERT_TRUE(module_symbol("_Z19request_icon_reportv", request_icon_report));

	obs_data_t *settings = obs_data_create_from_json(R"({"scene_order": [{"name": "Svc"}]})");
	apply_scene_order(settings);
	obs_data_release(settings);
	ASSERT_TRUE(eventually([&] { return game_reports(stub, hash) == 1; }))
		<< test_text::read_file(root / "received.jsonl");
	// The game data named a launcher command: the host is told (the test
	// host consumes `scene_should_update` as soon as it reads it).
	EXPECT_TRUE(eventually([] { return scene_updates() == 1; }));

	// A report asked for goes out; its empty game data still ends with the
	// closing call, which tells the host again.
	request_icon_report();
	ASSERT_TRUE(eventually([&] { return game_reports(stub, hash) == 2; }));
	EXPECT_TRUE(eventually([] { return scene_updates() == 2; }));

	// A report asked for while one is on its way (its answer held) is made
	// after it: a game that appeared meanwhile is not left for six hours.
	stub.plan(R"({"answers": [{"hold": "report-held", "reply": {"gamedbs": []}}],
		      "default": {"reply": {"gamedbs": []}}})");
	request_icon_report();
	ASSERT_TRUE(eventually([&] { return game_reports(stub, hash) == 1; }));
	request_icon_report();
	std::ofstream(root / "report-held");
	EXPECT_TRUE(eventually([&] { return game_reports(stub, hash) == 2; }));

	host_destroy_output();
	host_shutdown();
}

} // namespace
