/* The module's own SIP client: the test host starts the output with a uuid
 * of "<id>@<SIP domain>", and the module starts its SIP thread, resolves its
 * SIP server by name and registers there, as an installation does. The
 * host's namespace has a kamailio of the test and a name server that gives
 * the server's address for every name; this process sees that name server
 * in a mount namespace of its own. A player then calls the host, pairs with
 * the match code over the call's path and asks for the host's state. */
#include "call_namespaces.h"
#include "kamailio_process.h"

#include "enet_player.h"
#include "call_host.h"
#include "rtp_relay.h"

#include "../unit/test_text.h"
#include "../unit/test_wait.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace ice_call;

namespace {

const char *const match_code = "4711";

struct call_player : enet_requests<caller_process> {
	using enet_requests<caller_process>::enet_requests;
};

class IceModule : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		/* Only this process sees the test's resolver configuration. */
		ASSERT_EQ(unshare(CLONE_NEWNS), 0);
		ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
		ns = new namespaces();
		ASSERT_TRUE(ns->create());
		ASSERT_TRUE(ns->enter_host());
		setenv("SU_DEBUG", "0", 1);
		root = rtp_relay::temp_dir();
		setenv("XDG_CONFIG_HOME", (root + "/xdg").c_str(), 1);
		std::ofstream(root + "/resolv.conf") << "nameserver " << host_ip << "\n";
		ASSERT_EQ(mount((root + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND,
				nullptr),
			  0);
		ASSERT_TRUE(names.start({"/usr/bin/python3", TOLVA_SOURCE_DIR "/tests/netns/name_server.py",
					 host_ip, host_ip},
					root + "/names.log"));
		kamailio = new kamailio_process(sip_password, host_ip, "calls.cfg");
		ASSERT_TRUE(kamailio->start());

		/* The installation's settings: the SIP password and the address to
		 * use. */
		fs::create_directories(root + "/plugin_config/win-tolva");
		std::ofstream(root + "/plugin_config/win-tolva/config.ini")
			<< "[network]\nlocal_ip=" << host_ip << "\nsip_password=" << sip_password << "\n";
		started = start_call_host(root, match_code, std::string("host1@") + host_ip);
		ASSERT_TRUE(started);
		ASSERT_TRUE(eventually([] { return kamailio->has_aor("host1"); }, 30))
			<< kamailio->ul_dump();
	}
	static void TearDownTestSuite()
	{
		if (started) {
			host_stop_output();
			host_shutdown();
		}
		delete kamailio;
		names.stop();
		umount("/etc/resolv.conf");
		if (ns)
			ns->destroy();
		delete ns;
		if (!::testing::Test::HasFailure())
			fs::remove_all(root);
	}

	static inline namespaces *ns;
	static inline kamailio_process *kamailio;
	static inline child names;
	static inline std::string root;
	static inline bool started;
};

TEST_F(IceModule, TheModulesOwnClientAnswersAPlayersCall)
{
	call_options o;
	o.extra = {"--enet-peer", TOLVA_ENET_PEER};
	caller_process caller(ns->player, o);
	ASSERT_TRUE(caller.until("SOCKET"));
	call_player p(caller);
	ASSERT_TRUE(p.connect(0, 3));
	const std::string id = "uniqueid=ice-module-player-0123456789";
	std::string paired = p.command(0, "/pair?" + id + "&devicename=" + test_text::hex("ice") +
					     "&salt=" + test_text::hex(match_code));
	EXPECT_NE(paired.find("<paired>1</paired>"), std::string::npos) << paired;
	std::string info = p.command(0, "/serverinfo?" + id);
	EXPECT_NE(info.find("<PairStatus>1</PairStatus>"), std::string::npos) << info;
	EXPECT_EQ(p.peer.ask("disconnect 0 0"), "disconnected 0");
	EXPECT_TRUE(caller.wait().has("ANSWER 200"));
}

} // namespace
