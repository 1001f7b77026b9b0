/* A player's visit over a call: the module runs in the test host inside the
 * host's network namespace, with a kamailio of the test there; the player
 * (tools/ice-caller) calls from its own namespace, becomes the stock-ENet
 * client on its end of the ICE path, pairs with the match code through the
 * remote player's ENet server, runs RTSP over it and ffmpeg decodes the
 * video and audio that come interleaved on the same path. */
#include "call_namespaces.h"
#include "kamailio_process.h"
#include "module_symbols.h"

#include "enet_player.h"
#include "host.h"
#include "rtp_relay.h"
#include "rtsp_play.h"

#include "../unit/test_text.h"

#include "plugin_settings.h"
#include "ssc/ssc_sip.h"

#include <gtest/gtest.h>
#include <obs.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace ice_call;

namespace {

const char *const match_code = "4711";
const char *const player_id = "ice-visit-player-0123456789";

/* The module's own SIP client functions, from the module the host loaded. */
host_runner::loop_fn runner_loop;
sofsip_ctx_t *(*current_context)(void);
void (*quit_client)(ssc_t *);

void quit_current_client()
{
	sofsip_ctx_t *ctx = current_context();
	if (ctx && ctx->sc_ssc)
		quit_client(ctx->sc_ssc);
}

/* The player's requests, through the caller that became the ENet tool. */
struct call_player : enet_requests<caller_process> {
	using enet_requests<caller_process>::enet_requests;
};

class IcePlay : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ns = new namespaces();
		ASSERT_TRUE(ns->create());
		ASSERT_TRUE(ns->enter_host());
		setenv("SU_DEBUG", "0", 1);
		root = rtp_relay::temp_dir();
		setenv("XDG_CONFIG_HOME", (root + "/xdg").c_str(), 1);
		kamailio = new kamailio_process(sip_password, host_ip, "calls.cfg");
		ASSERT_TRUE(kamailio->start());

		/* The host has no uuid of the built-in service: the test's SIP
		 * client registers at the test's kamailio instead. */
		host_options opts;
		opts.config_dir = root + "/plugin_config";
		opts.module_path = TOLVA_MODULE_PATH;
		opts.module_data = TOLVA_MODULE_DATA;
		opts.match_code = match_code;
		opts.uuid = "";
		started = host_startup(opts) && host_create_output(opts) && host_start_output();
		ASSERT_TRUE(started);
		ASSERT_TRUE(module_symbol("_Z17sofia_runner_loopP10_GMainLoopPK15plugin_settingsPKci",
					  runner_loop));
		ASSERT_TRUE(module_symbol("_Z19ssc_current_contextv", current_context));
		ASSERT_TRUE(module_symbol("_Z8ssc_quitP5ssc_s", quit_client));
		host = new host_runner(runner_loop, quit_current_client);
		ASSERT_TRUE(eventually([] { return kamailio->has_aor("host1"); }, 10))
			<< kamailio->ul_dump();
	}
	static void TearDownTestSuite()
	{
		delete host;
		if (started) {
			host_stop_output();
			host_shutdown();
		}
		delete kamailio;
		if (ns)
			ns->destroy();
		delete ns;
		if (!::testing::Test::HasFailure())
			fs::remove_all(root);
	}

	static inline namespaces *ns;
	static inline kamailio_process *kamailio;
	static inline host_runner *host;
	static inline std::string root;
	static inline bool started;
};

TEST_F(IcePlay, CallerPairsAndDecodesVideoOverTheUdpPath)
{
	call_options o;
	o.extra = {"--enet-peer", TOLVA_ENET_PEER};
	caller_process caller(ns->player, o);
	ASSERT_TRUE(caller.until("SOCKET"));
	call_player p(caller);

	const std::string id = std::string("uniqueid=") + player_id;
	ASSERT_TRUE(p.connect(0, 3));
	std::string paired = p.command(0, "/pair?" + id + "&devicename=" + test_text::hex("ice") +
						  "&salt=" + test_text::hex(match_code));
	EXPECT_NE(paired.find("<paired>1</paired>"), std::string::npos) << paired;

	/* The tool forwards the media to loopback ports of its own namespace:
	 * the relays and decoders live there. */
	const std::string dir = rtp_relay::temp_dir();
	rtp_relay::media_receiver receiver;
	ASSERT_TRUE(namespaces::enter(ns->player));
	bool opened = receiver.open(dir);
	ASSERT_TRUE(ns->enter_host());
	ASSERT_TRUE(opened);

	ASSERT_TRUE(p.connect(1, 5));
	rtsp_play(p, 1, true, receiver, std::string("\\r\\nAuthorization: ") + player_id);
	if (HasFatalFailure())
		return;
	const long frame_size = 640 * 360 * 3 / 2;
	EXPECT_GE(rtp_relay::frames_of_size(dir + "/got_video.md5", 0, frame_size), 60)
		<< "see " << dir;
	EXPECT_GE(rtp_relay::hashes(dir + "/got_audio.md5", 0).size(), 100u) << "see " << dir;

	EXPECT_EQ(p.peer.ask("disconnect 1 0"), "disconnected 1");
	EXPECT_TRUE(eventually([] { return rtsp_client_count() == 0; }));
	EXPECT_EQ(p.peer.ask("disconnect 0 0"), "disconnected 0");
	call_result r = caller.wait();
	EXPECT_TRUE(r.has("ANSWER 200")) << r.out;
	if (!HasFailure())
		fs::remove_all(dir);
}

} // namespace
