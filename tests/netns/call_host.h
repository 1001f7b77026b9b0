/* The test host with the module for a call test: its configuration under a
 * folder of the test, a match code shown and the output started. */
#pragma once

#include "host.h"

#include <string>

/* True once the host runs with its output; `uuid` is the host's identity
 * ("" for none: the module then starts no SIP client of its own). */
inline bool start_call_host(const std::string &root, const std::string &match_code,
			    const std::string &uuid)
{
	host_options opts;
	opts.config_dir = root + "/plugin_config";
	opts.module_path = TOLVA_MODULE_PATH;
	opts.module_data = TOLVA_MODULE_DATA;
	opts.match_code = match_code;
	opts.uuid = uuid;
	return host_startup(opts) && host_create_output(opts) && host_start_output();
}
