/* tolva-host: loads win-tolva into libobs, creates and starts its output, and
 * streams this machine's X screen (and each launched game's window) to
 * players until interrupted. */
#include "host.h"
#include "host_log.h"
#include "video_encoder.h"

#include <obs.h>

#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

static volatile sig_atomic_t stop_requested;

static void on_signal(int)
{
	stop_requested = 1;
}

static void usage(FILE *to, const char *argv0)
{
	fprintf(to,
		"usage: %s --module PATH --module-data DIR [--config-dir DIR]\n"
		"          [--uuid UUID] [--match-code CODE] [--game HASH=WINDOW]... [--no-hevc]\n"
		"\n"
		"Streams the X screen of $DISPLAY (scripts/run-host.sh starts an Xvfb when\n"
		"DISPLAY is unset; DISPLAY=:0 scripts/run-host.sh streams a real desktop)\n"
		"with the default PulseAudio/PipeWire output as sound (silence when no sound\n"
		"server is reachable). Players connect on UDP and TCP 47990; a player's\n"
		"viewport size and frame rate are honoured, and HEVC (libx265) is sent to\n"
		"players that support it unless --no-hevc.\n"
		"\n"
		"  --uuid ID@DOMAIN   the host's SIP identity: it registers as sip:ID@DOMAIN at\n"
		"                     the build's SIP server (TOLVA_SIP_HOST) and takes calls\n"
		"  --match-code CODE  the code a new device pairs with (one device per code)\n"
		"  --game HASH=WINDOW a game: HASH names its scene, WINDOW is\n"
		"                     \"title:folder:executable\" (':' written as #3A, '#' as\n"
		"                     #22); once a player launches it, the window of that\n"
		"                     executable is streamed instead of the screen\n",
		argv0);
}

int main(int argc, char **argv)
{
	host_log_capture_start();
	host_options opts;
	opts.hevc_enabled = video_encoder_hevc_available();
	opts.config_dir = std::string(getenv("HOME") ? getenv("HOME") : "/tmp") +
			  "/.config/tolva-host/plugin_config";
	static const struct option long_opts[] = {
		{"module", required_argument, nullptr, 'm'},
		{"module-data", required_argument, nullptr, 'd'},
		{"config-dir", required_argument, nullptr, 'c'},
		{"uuid", required_argument, nullptr, 'u'},
		{"match-code", required_argument, nullptr, 'p'},
		{"game", required_argument, nullptr, 'g'},
		{"no-hevc", no_argument, nullptr, 'n'},
		{"help", no_argument, nullptr, 'h'},
		{nullptr, 0, nullptr, 0},
	};
	int c;
	while ((c = getopt_long(argc, argv, "", long_opts, nullptr)) != -1) {
		switch (c) {
		case 'm': opts.module_path = optarg; break;
		case 'd': opts.module_data = optarg; break;
		case 'c': opts.config_dir = optarg; break;
		case 'u': opts.uuid = optarg; break;
		case 'p': opts.match_code = optarg; break;
		case 'n': opts.hevc_enabled = false; break;
		case 'h': usage(stdout, argv[0]); return 0;
		case 'g': {
			const char *eq = strchr(optarg, '=');
			if (!eq) {
				usage(stderr, argv[0]);
				return 2;
			}
			opts.games.emplace_back(std::string(optarg, (size_t)(eq - optarg)), std::string(eq + 1));
			break;
		}
		default: usage(stderr, argv[0]); return 2;
		}
	}
	if (opts.module_path.empty() || opts.module_data.empty()) {
		usage(stderr, argv[0]);
		return 2;
	}

	signal(SIGINT, on_signal);
	signal(SIGTERM, on_signal);

	int rc = 1;
	if (host_startup(opts) && host_create_output(opts) && host_start_output()) {
		printf("tolva-host: win-tolva output started; players connect on UDP and TCP 47990\n");
		printf("tolva-host: module configuration in %s/win-tolva\n", opts.config_dir.c_str());
		fflush(stdout);
		while (!stop_requested)
			pause();
		printf("tolva-host: stopping\n");
		host_stop_output();
		rc = 0;
	} else {
		fprintf(stderr, "tolva-host: the output did not start\n");
	}
	long leaks = host_shutdown();
	if (leaks)
		fprintf(stderr, "tolva-host: %ld allocations leaked\n", leaks);
	return rc;
}
