/* ssc_sip: start-up and teardown of the SIP client, its options and the
 * dispatcher of the stack's events. */
#include "ssc/ssc_sip.h"

#include "ssc/ssc_media.h"
#include "ssc/ssc_oper.h"

#include <sofia-sip/nta_tag.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/soa_tag.h>
#include <sofia-sip/su_log.h>
#include <sofia-sip/su_tag_io.h>

#include <util/base.h>

#include <dirent.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

/* The SIP user agent's log, which the stack exports without declaring it. */
extern "C" {
SOFIAPUBVAR su_log_t nua_log[];
}

int sip_client_restarted = 0;

static sofsip_ctx_t *global_ctx = NULL;

sofsip_ctx_t *ssc_current_context(void)
{
	return global_ctx;
}

static void sofsip_mainloop_create(sofsip_ctx_t *ctx)
{
	ctx->sc_root = su_glib_root_create(ctx);
	if (!ctx->sc_root)
		return;
	GSource *source = su_glib_root_gsource(ctx->sc_root);
	g_source_attach(source, g_main_loop_get_context(ctx->sc_main_loop));
	su_root_threading(ctx->sc_root, 0);
}

static void sofsip_mainloop_destroy(sofsip_ctx_t *ctx)
{
	if (ctx->sc_root) {
		GSource *source = su_glib_root_gsource(ctx->sc_root);
		g_source_destroy(source);
		su_root_destroy(ctx->sc_root);
	}
	ctx->sc_root = NULL;
	ctx->sc_main_loop = NULL;
	g_debug("sofsip_mainloop_destroy");
}

static void sofsip_mainloop_run(sofsip_ctx_t *ctx)
{
	g_main_loop_run(ctx->sc_main_loop);
}

static void conf_free(ssc_conf_t *conf)
{
	char **texts[] = {&conf->ssc_aor,	    &conf->ssc_auth,	   &conf->ssc_certdir,
			  &conf->ssc_contact,	    &conf->ssc_remote_contact, &conf->ssc_media_addr,
			  &conf->ssc_media_impl,   &conf->ssc_proxy,	   &conf->ssc_registrar,
			  &conf->ssc_stun_server};
	for (char **text : texts)
		g_clear_pointer(text, g_free);
}

int sofsip_parse_options(sofsip_ctx_t *ctx, int argc, char **argv)
{
	ssc_conf_t *conf = ctx->sc_conf;
	conf->ssc_media_impl = g_strdup("nice");
	conf->ssc_autoanswer = 1;
	conf->ssc_register = 1;

	GOptionEntry entries[] = {
		{"autoanswer", 'a', 0, G_OPTION_ARG_NONE, &conf->ssc_autoanswer,
		 "Auto-answer to calls", NULL},
		{"register", 'R', 0, G_OPTION_ARG_NONE, &conf->ssc_register, "Register at startup",
		 NULL},
		{"contact", 'c', 0, G_OPTION_ARG_STRING, &conf->ssc_contact,
		 "SIP contact, local address to bind to (optional)", "SIP-URI"},
		{"remote-contact", 'C', 0, G_OPTION_ARG_STRING, &conf->ssc_remote_contact,
		 "SIP remote contact", "SIP-URI"},
		{"media-addr", 'm', 0, G_OPTION_ARG_STRING, &conf->ssc_media_addr,
		 "media address (optional)", "address"},
		{"media-impl", 'i', 0, G_OPTION_ARG_STRING, &conf->ssc_media_impl,
		 "media implementation to use", "dummy,gstreamer"},
		{"registrar", 'r', 0, G_OPTION_ARG_STRING, &conf->ssc_registrar,
		 "SIP registrar/server (optional)", "SIP-URI"},
		{"proxy", 'p', 0, G_OPTION_ARG_STRING, &conf->ssc_proxy, "outbound proxy (optional)",
		 "SIP-URI"},
		{"stun-server", 's', 0, G_OPTION_ARG_STRING, &conf->ssc_stun_server,
		 "STUN server (optional)", "address"},
		{"aor", 'U', 0, G_OPTION_ARG_STRING, &conf->ssc_aor, "AOR", "SIP-URI"},
		{"auth", 'P', 0, G_OPTION_ARG_STRING, &conf->ssc_auth, "Auth", "*"},
		{NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL},
	};

	/* GOption rearranges the vector it is given: hand it a copy. */
	int count = argc;
	char **words = g_new0(char *, argc + 1);
	for (int i = 0; i < argc; i++)
		words[i] = argv[i];
	char **parsed = words;

	GError *error = NULL;
	GOptionContext *context = g_option_context_new("- sofsip_cli usage");
	g_option_context_add_main_entries(context, entries, "sofsip_cli");
	g_option_context_set_help_enabled(context, FALSE);
	gboolean ok = g_option_context_parse(context, &count, &parsed, &error);
	g_option_context_free(context);
	g_free(words);
	if (!ok) {
		/* The host application runs in this process: the run fails, the
		 * process goes on. */
		printf("option parsing failed: %s\n", error ? error->message : "");
		g_clear_error(&error);
		return -1;
	}
	ctx->sc_flags |= 1;
	return 0;
}

static void ssc_null_registration_cb(ssc_t *, int, void *) {}

void sofsip_shutdown_cb(void)
{
	g_debug("sofsip_shutdown_cb");
	if (global_ctx)
		g_main_loop_quit(global_ctx->sc_main_loop);
}

/* The user agent's log lines go to standard error as the stack writes them,
 * except those of its outbound engine. After each registration the engine
 * checks with an OPTIONS to the host's own address that the registrar
 * routes requests back to this contact; a registrar that answers that check
 * itself fails it ("FAILED to validate", "FAILED with 200 OK") while the
 * registration stands. The client acts only on the check's time-out (a
 * fresh registration), so these lines are the module's debug output. */
static void nua_logger(void *, char const *format, va_list args)
{
	if (strncmp(format, "outbound(", 9) != 0) {
		vfprintf(stderr, format, args);
		return;
	}
	char line[512];
	vsnprintf(line, sizeof line, format, args);
	line[strcspn(line, "\n")] = '\0';
	blog(LOG_DEBUG, "sofia %s", line);
}

int ssc_init(GMainLoop *loop, int argc, char **argv)
{
	g_debug("ssc_init");
	sofsip_ctx_t ctx[1];
	memset(ctx, 0, sizeof(ctx));
	ctx->sc_home->suh_size = sizeof(ctx);
	ctx->sc_main_loop = loop;
	global_ctx = ctx;

	su_init();
	su_log_redirect(nua_log, nua_logger, NULL);
	su_home_init(ctx->sc_home);
	sofsip_mainloop_create(ctx);

	int parsed = ctx->sc_root ? sofsip_parse_options(ctx, argc, argv) : -1;
	if (parsed == 0)
		ctx->sc_ssc = ssc_create(ctx->sc_home, ctx->sc_root, ctx->sc_conf);

	int result = 1;
	if (parsed == 0 && ctx->sc_ssc) {
		ssc_t *ssc = ctx->sc_ssc;
		ssc->ssc_exit_cb = sofsip_shutdown_cb;
		ssc->ssc_event_cb = sofsip_incoming_call_cb;
		ssc->ssc_registration_cb = ssc_null_registration_cb;
		ssc->ssc_media_state_cb = sofsip_media_state_cb;
		ssc->ssc_auth_req_cb = sofsip_auth_request_cb;
		sofsip_mainloop_run(ctx);
		result = 0;
	}
	ssc_uninit();
	conf_free(ctx->sc_conf);

	global_ctx = NULL;
	sip_client_restarted = 1;
	return result;
}

void ssc_uninit(void)
{
	g_debug("ssc_uninit");
	sofsip_ctx_t *ctx = global_ctx;
	global_ctx = NULL;
	if (!ctx)
		return;
	if (ctx->sc_ssc) {
		ssc_destroy(ctx->sc_ssc);
		ctx->sc_ssc = NULL;
	}
	ctx->sc_flags &= ~1u;
	g_debug("sofsip_deinit");
	sofsip_mainloop_destroy(ctx);
	su_home_deinit(ctx->sc_home);
	g_debug("su_home_deinit");
	su_log_redirect(nua_log, NULL, NULL);
	su_deinit();
	g_debug("su_deinit");
}

ssc_t *ssc_create(su_home_t *home, su_root_t *root, const ssc_conf_t *conf)
{
	ssc_t *ssc = (ssc_t *)su_zalloc(home, sizeof(*ssc));
	if (!ssc)
		return NULL;
	ssc->ssc_name = "UA";
	ssc->ssc_home = home;
	ssc->ssc_root = root;

	ssc->ssc_media_main = priv_create_media(ssc, conf, 0);
	ssc->ssc_media_sub = priv_create_media(ssc, conf, 1);
	char *caps = NULL;
	char *sub_caps = NULL;
	ssc_media_static_capabilities(SSC_MEDIA(ssc->ssc_media_main), &caps);
	ssc_media_static_capabilities(SSC_MEDIA(ssc->ssc_media_sub), &sub_caps);
	g_free(caps);
	caps = sub_caps;
	if (conf->ssc_proxy)
		ssc->ssc_proxy = su_strdup(home, conf->ssc_proxy);

	ssc->ssc_address = su_strdup(home, conf->ssc_aor);
	ssc->ssc_auth = su_strdup(home, conf->ssc_auth ? conf->ssc_auth : "*");
	ssc->ssc_autoanswer = conf->ssc_autoanswer;
	if (conf->ssc_remote_contact)
		ssc->ssc_remote_contact = su_strdup(home, conf->ssc_remote_contact);

	ssc->ssc_nua = nua_create(root, priv_callback, ssc,
				  TAG_IF(conf->ssc_aor, SIPTAG_FROM_STR(conf->ssc_aor)),
				  TAG_IF(conf->ssc_proxy, NTATAG_DEFAULT_PROXY(conf->ssc_proxy)),
				  TAG_IF(conf->ssc_registrar, NUTAG_REGISTRAR(conf->ssc_registrar)),
				  TAG_IF(conf->ssc_contact, NUTAG_URL(conf->ssc_contact)),
				  TAG_IF(conf->ssc_media_addr, SOATAG_ADDRESS(conf->ssc_media_addr)),
				  SOATAG_USER_SDP_STR(caps), SOATAG_AF(SOA_AF_IP4_IP6),
				  /* A flood on one connection: at most 32 INVITEs
				   * unanswered at once (later ones get 503 and are
				   * freed at once), and no more than 256 KiB read
				   * at once into a new message (a connection with
				   * more waiting is no longer read). */
				  NTATAG_MAXSIZE(256 * 1024), NTATAG_MAX_PROCEEDING(32), TAG_NULL());
	g_free(caps);

	if (conf->ssc_register && ssc->ssc_nua) {
		ssc_send_unregister(ssc, NULL);
		ssc_schedule_register(ssc);
	}

	if (!ssc->ssc_nua) {
		ssc_destroy(ssc);
		return NULL;
	}
	nua_set_params(ssc->ssc_nua, NUTAG_ENABLEMESSAGE(0), NUTAG_ENABLEINVITE(1),
		       NUTAG_AUTOALERT(1), NUTAG_SESSION_TIMER(0), NUTAG_AUTOANSWER(0),
		       NUTAG_KEEPALIVE(0), NUTAG_INVITE_TIMER(15), NTATAG_TIMER_C(15000),
		       TAG_IF(conf->ssc_certdir, NUTAG_CERTIFICATE_DIR(conf->ssc_certdir)),
		       TAG_NULL());
	nua_get_params(ssc->ssc_nua, TAG_ANY(), TAG_NULL());
	return ssc;
}

/* The stack reads all a connection has waiting into one message and copies
 * what follows each request into the next one, which the transaction keeps:
 * requests pipelined by a peer cost the square of their size. The listening
 * socket of the contact, whose connections inherit its receive buffer, keeps
 * what waits small; the proxy's connection, opened by us, is left as it is.
 * Signalling needs no more. */
static const int contact_receive_buffer = 16384;

void ssc_limit_contact_reads(tagi_t const *tags)
{
	tagi_t const *t = tl_find(tags, ntatag_contact);
	sip_contact_t const *contact = t ? (sip_contact_t const *)t->t_value : NULL;
	if (!contact || !contact->m_url->url_port)
		return;
	int port = atoi(contact->m_url->url_port);
	DIR *folder = opendir("/proc/self/fd");
	if (!folder)
		return;
	int limited = 0;
	while (struct dirent *e = readdir(folder)) {
		if (e->d_name[0] == '.')
			continue;
		int fd = atoi(e->d_name);
		int listening = 0, type = 0;
		socklen_t len = sizeof(int);
		if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
			continue;
		len = sizeof(int);
		if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
			continue;
		struct sockaddr_storage local;
		socklen_t local_len = sizeof(local);
		if (getsockname(fd, (struct sockaddr *)&local, &local_len) != 0)
			continue;
		int local_port = local.ss_family == AF_INET
					 ? ntohs(((struct sockaddr_in *)&local)->sin_port)
				 : local.ss_family == AF_INET6
					 ? ntohs(((struct sockaddr_in6 *)&local)->sin6_port)
					 : -1;
		if (local_port != port)
			continue;
		if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &contact_receive_buffer,
			       sizeof(contact_receive_buffer)) == 0)
			limited++;
	}
	closedir(folder);
	if (!limited)
		g_warning("the contact's listening socket (port %d) was not found", port);
}

void ssc_destroy(ssc_t *ssc)
{
	/* Calls still up when the client ends take their media with them. */
	for (ssc_oper_t *op = ssc->ssc_operations; op; op = op->op_next)
		ssc_oper_release_media(op, true);
	g_clear_object(&ssc->ssc_media_main);
	g_clear_object(&ssc->ssc_media_sub);
	su_free(ssc->ssc_home, ssc->ssc_address);
	ssc->ssc_address = NULL;
	su_free(ssc->ssc_home, ssc->ssc_proxy);
	ssc->ssc_proxy = NULL;
	ssc_cancel_register_timer(ssc);
	while (ssc_challenge_t *c = ssc->ssc_auth_pend) {
		ssc->ssc_auth_pend = c->next;
		nua_handle_unref(c->handle);
	}
	/* Runs after the stack answered the shutdown (or never started). */
	if (ssc->ssc_nua) {
		nua_destroy(ssc->ssc_nua);
		ssc->ssc_nua = NULL;
	}
	su_free(ssc->ssc_home, ssc);
}
