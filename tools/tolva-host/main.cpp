/* tolva-host: loads win-tolva into libobs, creates and starts its output, and
 * streams this machine's X screen (and each launched game's window) to
 * players until interrupted. */
#include "host.h"
#include "host_log.h"
#include "listening.h"
#include "video_encoder.h"

#include <obs.h>

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

/* SIGINT and SIGTERM may land on any of libobs' threads: the handler only
 * writes to a pipe the main thread waits on. */
static int stop_pipe[2] = {-1, -1};

// Only write() is called, and errno is restored so the code the signal interrupted sees its own
// error value. Because the pipe is non-blocking, a full pipe makes the write fail instead of
// stalling the thread.
static void on_signal(int)
{
	int saved = errno;
	char one = 1;
	ssize_t n = write(stop_pipe[1], &one, 1);
	(void)n;
	errno = saved;
}

static bool watch_stop_signals(void)
{
	// O_NONBLOCK protects the handler's write; wait_for_stop_signal clears it on the read end
	// only.
	if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
		return false;
	struct sigaction sa = {};
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	// SA_RESTART makes system calls on the interrupted thread resume instead of failing with
	// EINTR.
	sa.sa_flags = SA_RESTART;
	return sigaction(SIGINT, &sa, nullptr) == 0 && sigaction(SIGTERM, &sa, nullptr) == 0;
}

static void wait_for_stop_signal(void)
{
	// The read end becomes blocking so the main thread sleeps until a byte arrives. A signal that
	// came earlier has already left its byte and returns at once, and a read interrupted by a
	// signal is retried.
	int flags = fcntl(stop_pipe[0], F_GETFL);
	fcntl(stop_pipe[0], F_SETFL, flags & ~O_NONBLOCK);
	char one;
	while (read(stop_pipe[0], &one, 1) < 0 && errno == EINTR) {
	}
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
		"server is reachable). Players connect on UDP and TCP 47990 (unless\n"
		"[network] disable_local_server=1 in the module's config.ini); a player's\n"
		"viewport size and frame rate are honoured, and HEVC (libx265) is sent to\n"
		"players that support it unless --no-hevc.\n"
		"\n"
		"  --uuid ID@DOMAIN   the host's SIP identity: it registers as sip:ID@DOMAIN at\n"
		"                     the build's SIP server (TOLVA_SIP_HOST) and takes calls;\n"
		"                     without it (or without @DOMAIN) remote play is off\n"
		"  --match-code CODE  the code a new device pairs with (one device per code)\n"
		"  --game HASH=WINDOW a game: HASH names its scene, WINDOW is\n"
		"                     \"title:folder:executable\" (':' written as #3A, '#' as\n"
		"                     #22); once a player launches it, the window of that\n"
		"                     executable is streamed instead of the screen\n",
		argv0);
}

int main(int argc, char **argv)
{
	// Installed before anything logs, so the kept log includes the start-up lines.
	host_log_capture_start();
	host_options opts;
	// HEVC starts on only where video_encoder_hevc_available allows it; --no-hevc can only turn it
	// off.
	opts.hevc_enabled = video_encoder_hevc_available();
	// Without HOME the path falls under /tmp, as in /tmp/.config/tolva-host/plugin_config.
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
	// The short-option string is empty, so only the long forms are accepted.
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
			// Splits at the first '=': --game a=b=c gives hash a and window b=c. An argument with
			// no '=' is a usage error with exit code 2.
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

	// Installed before start-up, so a signal at any point in the run reaches the pipe.
	if (!watch_stop_signals()) {
		perror("tolva-host: signals");
		return 1;
	}

	int rc = 1;
	// The steps short-circuit, so a failed step skips the later ones, and host_shutdown below
	// still releases whatever was made.
	if (host_startup(opts) && host_create_output(opts) && host_start_output()) {
		const std::string listening =
			local_play_disabled(opts.config_dir)
				? "local play is off ([network] disable_local_server=1)"
				: listening_line(local_listeners_wait(10000));
		printf("tolva-host: win-tolva output started; %s\n", listening.c_str());
		printf("tolva-host: module configuration in %s/win-tolva\n", opts.config_dir.c_str());
		fflush(stdout);
		wait_for_stop_signal();
		printf("tolva-host: stopping\n");
		// The output stops before shutdown, and only this path exits with 0.
		host_stop_output();
		rc = 0;
	} else {
		fprintf(stderr, "tolva-host: the output did not start\n");
	}
	// Called on both paths; a nonzero count is reported but does not change the exit code.
	long leaks = host_shutdown();
	if (leaks)
		fprintf(stderr, "tolva-host: %ld allocations leaked\n", leaks);
	return rc;
}
