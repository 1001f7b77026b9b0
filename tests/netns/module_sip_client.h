/* The SIP client of the module that the test host loaded (its build with
 * every function visible), found by its symbols: the loop that host_runner
 * runs, and a quit that ends the client current in the module. */
#pragma once

#include "call_namespaces.h"
#include "module_symbols.h"

#include "ssc/ssc_sip.h"

namespace module_sip_client {

inline ice_call::host_runner::loop_fn loop;
inline sofsip_ctx_t *(*current_context)(void);
inline void (*quit_client)(ssc_t *);

/* Whether the module has them all. */
inline bool find()
{
	return module_symbol("_Z17sofia_runner_loopP10_GMainLoopPK15plugin_settingsPKci", loop) &&
	       module_symbol("_Z19ssc_current_contextv", current_context) &&
	       module_symbol("_Z8ssc_quitP5ssc_s", quit_client);
}

inline void quit_current()
{
	sofsip_ctx_t *ctx = current_context();
	if (ctx && ctx->sc_ssc)
		quit_client(ctx->sc_ssc);
}

} // namespace module_sip_client
