/* The SIP runner in a thread of its own, as the "gmain thread" runs it, with
 * the SIP server on 127.0.0.1 and the run count given. */
#pragma once

#include "plugin_settings.h"
#include "ssc/sofia_thread.h"
#include "ssc/ssc_sip.h"

#include <glib.h>

#include <atomic>
#include <chrono>
#include <string.h>
#include <string>
#include <thread>

class sip_runner {
public:
	/* `local_ip` is the [network] setting: "" lets the runner find the
	 * address itself. */
	sip_runner(const char *aor, const char *pw, int runs, const char *local_ip = "127.0.0.1")
		: aor(aor)
	{
		memset(&settings, 0, sizeof(settings));
		settings.sip_host = "127.0.0.1";
		settings.stun_host = "localhost";
		settings.stun_fallback_address = "127.0.0.1";
		strcpy(settings.local_ip, local_ip);
		strcpy(settings.sip_password, pw);
		thread = std::thread([this, runs] {
			GMainLoop *loop = g_main_loop_new(NULL, FALSE);
			sofia_runner_loop(loop, &settings, this->aor.c_str(), runs);
			g_main_loop_unref(loop);
			done = true;
		});
	}
	~sip_runner()
	{
		while (!done) {
			quit();
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		}
		thread.join();
	}
	/* Asks the current run to shut down, from the thread that runs it. */
	static void quit()
	{
		g_idle_add(
			[](gpointer) -> gboolean {
				sofsip_ctx_t *ctx = ssc_current_context();
				if (ctx && ctx->sc_ssc)
					ssc_quit(ctx->sc_ssc);
				return G_SOURCE_REMOVE;
			},
			nullptr);
	}
	bool finished() const { return done; }

private:
	plugin_settings settings;
	std::string aor;
	std::thread thread;
	std::atomic<bool> done{false};
};
