/* sofia_thread: the SIP runner. Its thread runs the GLib default main context
 * and, in it, one SIP client after another. */
#include "ssc/sofia_thread.h"

#include "address_helpers.h"
#include "nice_env.h"
#include "nice_server.h"
#include "plugin_settings.h"
#include "rtsp_output.h"
#include "settings_push.h"
#include "ssc/ssc_sip.h"
#include "ssc/tunnel_socket.h"

#include <obs-module.h>

#include <arpa/inet.h>
#include <mutex>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static std::mutex start_mutex;
static char *address_of_record = NULL;
static GThread *gmain_thread = NULL;

static const gulong retry_wait_us = 2000 * 1000;

char *get_forced_local_ip(const char *local_ip)
{
	if (!local_ip || !*local_ip)
		return NULL;
	struct addrinfo hints;
	memset(&hints, 0, sizeof(hints));
	hints.ai_flags = AI_NUMERICHOST;
	hints.ai_socktype = SOCK_DGRAM;
	struct addrinfo *list = NULL;
	if (getaddrinfo(local_ip, "5060", &hints, &list) != 0 || !list)
		return NULL;
	/* The socket has the address's own family, so an IPv6 address is tried
	 * as one. */
	bool bound = false;
	int fd = socket(list->ai_family, SOCK_DGRAM, 0);
	if (fd >= 0) {
		int one = 1;
		setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
		bound = bind(fd, list->ai_addr, list->ai_addrlen) == 0;
		close(fd);
	}
	freeaddrinfo(list);
	return bound ? g_strdup(local_ip) : NULL;
}

void notify_local_ip_change(const char *ip)
{
	obs_output_t *output = rtsp_output_get_current();
	if (!output)
		return;
	obs_data_t *settings = obs_data_create();
	obs_data_set_string(settings, "local_ip", ip);
	settings_push_output(output, settings);
	obs_data_release(settings);
}

char *resolve_last_public(const struct addrinfo *list)
{
	char text[INET6_ADDRSTRLEN] = "";
	for (const struct addrinfo *ai = list; ai; ai = ai->ai_next) {
		if (!ai->ai_addr)
			continue;
		if (ai->ai_addrlen <= 128 && sockaddr_is_private(ai->ai_addr))
			continue;
		if (ai->ai_family == AF_INET)
			inet_ntop(AF_INET, &((const struct sockaddr_in *)ai->ai_addr)->sin_addr, text,
				  sizeof(text));
		else if (ai->ai_family == AF_INET6)
			inet_ntop(AF_INET6, &((const struct sockaddr_in6 *)ai->ai_addr)->sin6_addr,
				  text, sizeof(text));
	}
	return *text ? g_strdup(text) : NULL;
}

char *resolveHostName(const char *host)
{
	if (!host || !*host)
		return NULL;
	struct addrinfo hints;
	memset(&hints, 0, sizeof(hints));
	hints.ai_flags = AI_ADDRCONFIG;
	hints.ai_family = AF_UNSPEC;
	struct addrinfo *list = NULL;
	if (getaddrinfo(host, NULL, &hints, &list) != 0)
		return NULL;
	char *result = resolve_last_public(list);
	freeaddrinfo(list);
	return result;
}

int sofia_run_prepare(struct sofia_run *run, const struct plugin_settings *s, const char *aor)
{
	memset(run, 0, sizeof(*run));
	char *address = get_local_ip_for(AF_INET, NULL);
	if (!address)
		address = get_local_ip_for(AF_INET6, NULL);
	/* Without a route to the outside, the address that reaches the SIP
	 * server: one on this machine (loopback) or on a network of its own. */
	if (!address)
		address = get_local_ip_towards(s->sip_host);
	if (!address) {
		g_debug("get_local_ip_for no ip found!");
		return -1;
	}
	char *forced = get_forced_local_ip(s->local_ip);
	if (forced) {
		g_info("forced_local_ip %s", forced);
		g_free(address);
		address = forced;
		/* The ICE library follows the family of the address in use. */
		nice_env_set("NICE_USE_IPV6", strchr(address, ':') ? "1" : NULL);
	}
	nice_env_set("NICE_USE_LOCAL_IP", address);

	g_debug("notify_local_ip_change");
	bool ipv6 = strchr(address, ':') != NULL;
	run->contact = g_strdup_printf(ipv6 ? "sip:[%s]:*;transport=tcp" : "sip:%s:*;transport=tcp",
				       address);
	notify_local_ip_change(address);

	g_debug("resolveHostName");
	run->stun = resolveHostName(s->stun_host);
	if (!run->stun)
		run->stun = g_strdup(s->stun_fallback_address);
	run->proxy = g_strdup_printf("sip:%s:8080;transport=tcp", s->sip_host);
	run->address = address;

	const char *words[SOFIA_RUN_ARGC] = {"sofsip_cli", "-U", aor, "-P", s->sip_password,
					     "-c", run->contact, "-s", run->stun, "-p",
					     run->proxy};
	for (int i = 0; i < SOFIA_RUN_ARGC; i++)
		run->argv[i] = (char *)words[i];
	return 0;
}

void sofia_run_release(struct sofia_run *run)
{
	g_free(run->address);
	g_free(run->contact);
	g_free(run->stun);
	g_free(run->proxy);
	memset(run, 0, sizeof(*run));
}

int sofia_runner_loop(GMainLoop *loop, const struct plugin_settings *s, const char *aor, int runs)
{
	for (int n = 0; runs < 0 || n < runs;) {
		g_debug("sofia_thread_run");
		struct sofia_run run;
		if (sofia_run_prepare(&run, s, aor) != 0) {
			g_usleep(retry_wait_us);
			continue;
		}
		/* The vector holds the SIP password: it is never logged. */
		int result = ssc_init(loop, SOFIA_RUN_ARGC, run.argv);
		sofia_run_release(&run);
		n++;
		if (result < 0)
			return 0;
		/* A client that could not be started is not retried at once. */
		if (result > 0)
			g_usleep(retry_wait_us);
	}
	return 0;
}

static int sofia_thread_run(GMainLoop *loop)
{
	return sofia_runner_loop(loop, plugin_settings_get(), address_of_record, -1);
}

static gpointer gloop_thread(gpointer data)
{
	GMainLoop *loop = g_main_loop_new(NULL, FALSE);
	sofia_thread_run(loop);
	g_info("gloop_thread Exit!");
	g_main_loop_unref(loop);
	return NULL;
}

int sofia_thread_start(const char *uuid)
{
	std::lock_guard<std::mutex> lock(start_mutex);
	if (!address_of_record) {
		/* Without an identity there is nothing to register; a later start
		 * with one makes the address. */
		if (!uuid || !*uuid) {
			blog(LOG_WARNING, "sip runner: the host has no uuid; remote play is off");
			return -1;
		}
		/* The uuid setting holds "<id>@<SIP domain>": callers are
		 * authorised by the user part and the host of this address, so
		 * without a domain no call could ever be served. */
		if (!strchr(uuid, '@')) {
			blog(LOG_WARNING, "sip runner: the host's uuid has no SIP domain "
					  "(id@domain); remote play is off");
			return -1;
		}
		address_of_record = g_strdup_printf("sip:%s", uuid);
	}
	if (!gmain_thread)
		gmain_thread = g_thread_new("gmain thread", gloop_thread, NULL);
	return -1;
}

int tunnel_is_busy(int second_player, const char *caller_id)
{
	if (second_player) {
		if (tunnel_socket_is_ready(6))
			return 1;
		return nice_server_is_connected(1) ? 1 : 0;
	}
	if (tunnel_socket_close_if_owner(1, caller_id) == 1)
		return 1;
	if (tunnel_socket_close_if_owner(4, caller_id) == 1)
		return 1;
	return nice_server_is_connected(0) ? 1 : 0;
}
