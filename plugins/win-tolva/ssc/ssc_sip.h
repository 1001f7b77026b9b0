/* The SIP client: one user agent per run of ssc_init, on sofia-sip with its
 * GLib glue, driven by the GLib default main context of the SIP thread.
 * Every function here runs in that thread. */
#pragma once

#include <glib-object.h>
#include <stdint.h>

/* sofia-sip hands these back to our callbacks; they must be known before its
 * headers are read. */
struct sofsip_ctx_s;
struct ssc_s;
struct ssc_oper_s;
#define SU_ROOT_MAGIC_T struct sofsip_ctx_s
#define NUA_MAGIC_T struct ssc_s
#define NUA_HMAGIC_T struct ssc_oper_s

#include <sofia-sip/nua.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/su_glib.h>

typedef struct ssc_s ssc_t;
typedef struct ssc_oper_s ssc_oper_t;
typedef struct sofsip_ctx_s sofsip_ctx_t;

typedef struct ssc_conf_s {
	char *ssc_aor;
	char *ssc_auth;
	char *ssc_certdir;
	char *ssc_contact;
	char *ssc_remote_contact;
	char *ssc_media_addr;
	char *ssc_media_impl;
	char *ssc_proxy;
	char *ssc_registrar;
	char *ssc_stun_server;
	int32_t ssc_autoanswer;
	int32_t ssc_register;
} ssc_conf_t;

/* One authentication challenge waiting for an answer. */
typedef struct ssc_challenge_s {
	struct ssc_challenge_s *next;
	char *scheme;
	char *realm;
	char *username;
	ssc_oper_t *oper;
	/* A reference held while the challenge waits: the operation may go. */
	nua_handle_t *handle;
} ssc_challenge_t;

typedef void (*ssc_exit_cb_f)(void);
typedef void (*ssc_event_cb_f)(ssc_t *ssc, nua_event_t event, void *context);
typedef void (*ssc_registration_cb_f)(ssc_t *ssc, int registered, void *context);
typedef void (*ssc_call_state_cb_f)(ssc_t *ssc, ssc_oper_t *op, int state, void *context);
typedef void (*ssc_media_state_cb_f)(ssc_t *ssc, GObject *media, int state, void *context);
typedef void (*ssc_auth_req_cb_f)(ssc_t *ssc, const ssc_challenge_t *challenge, void *context);

/* The user agent. Its two media objects (first and second player) tell the
 * stack what the media can do; every accepted call gets a media object of
 * its own (ssc_oper_t). */
struct ssc_s {
	su_home_t *ssc_home;
	const char *ssc_name;
	su_root_t *ssc_root;
	nua_t *ssc_nua;
	GObject *ssc_media_main;
	GObject *ssc_media_sub;
	ssc_oper_t *ssc_operations;
	char *ssc_address;
	char *ssc_auth;
	char *ssc_remote_contact;
	int32_t ssc_autoanswer;
	ssc_challenge_t *ssc_auth_pend;
	int32_t ssc_ans_status;
	char *ssc_ans_phrase;
	void *ssc_cb_context;
	ssc_exit_cb_f ssc_exit_cb;
	ssc_event_cb_f ssc_event_cb;
	ssc_registration_cb_f ssc_registration_cb;
	ssc_call_state_cb_f ssc_call_state_cb;
	ssc_media_state_cb_f ssc_media_state_cb;
	ssc_auth_req_cb_f ssc_auth_req_cb;
	uint32_t ssc_register_timer;
	int32_t ssc_register_count;
	/* The outbound proxy: calls are taken only from its address. */
	char *ssc_proxy;
	/* The call that the INVITE being handled has just opened: the only
	 * one the decision after that INVITE may answer. */
	ssc_oper_t *ssc_new_call;
};

struct sofsip_ctx_s {
	su_home_t sc_home[1];
	GMainLoop *sc_main_loop;
	su_root_t *sc_root;
	uint32_t sc_flags;
	ssc_conf_t sc_conf[1];
	ssc_t *sc_ssc;
};

/* Set to 1 each time a run of the client ends; the ICE media set-up reads
 * and clears it. */
extern int sip_client_restarted;

/* Runs the client on loop until it shuts itself down. 0 after a run; 1 when
 * the client could not be started (bad options, no user agent): the caller
 * should wait before it tries again. */
int ssc_init(GMainLoop *loop, int argc, char **argv);
void ssc_uninit(void);
/* The current run's context, or NULL between runs. */
sofsip_ctx_t *ssc_current_context(void);

/* 0, or -1 when the vector does not parse (nothing is printed of its
 * values). */
int sofsip_parse_options(sofsip_ctx_t *ctx, int argc, char **argv);

ssc_t *ssc_create(su_home_t *home, su_root_t *root, const ssc_conf_t *conf);
void ssc_destroy(ssc_t *ssc);
void sofsip_shutdown_cb(void);
/* The stack's event callback. */
void priv_callback(nua_event_t event, int status, char const *phrase, nua_t *nua, ssc_t *ssc,
		   nua_handle_t *nh, ssc_oper_t *op, sip_t const *sip, tagi_t tags[]);

/* Registration cycle. */
void ssc_send_unregister(ssc_t *ssc, const char *registrar);
void ssc_send_register(ssc_t *ssc, const char *registrar);
void ssc_schedule_register(ssc_t *ssc);
void ssc_cancel_register_timer(ssc_t *ssc);
void ssc_quit(ssc_t *ssc);
void ssc_r_register(int status, char const *phrase, nua_t *nua, ssc_t *ssc, nua_handle_t *nh,
		    ssc_oper_t *op, sip_t const *sip, tagi_t tags[]);
void ssc_r_unregister(int status, char const *phrase, nua_t *nua, ssc_t *ssc, nua_handle_t *nh,
		      ssc_oper_t *op, sip_t const *sip, tagi_t tags[]);
void ssc_i_outbound(int status, char const *phrase, nua_t *nua, ssc_t *ssc, nua_handle_t *nh,
		    ssc_oper_t *op, sip_t const *sip, tagi_t tags[]);
/* Records the challenges of a 401 or 407; 1 when one was recorded. */
int ssc_store_pending_auth(ssc_t *ssc, ssc_oper_t *op, sip_t const *sip, tagi_t *tags);
void ssc_authenticate(ssc_t *ssc, const char *cred);
void sofsip_auth_request_cb(ssc_t *ssc, const ssc_challenge_t *challenge, void *context);
/* The authentication text for one challenge (g_free it). */
char *ssc_auth_text(const char *scheme, const char *realm, const char *username,
		    const char *cred);

/* Incoming calls. */
/* Whether the request being handled came from the outbound proxy's address. */
bool ssc_sent_by_proxy(nua_t *nua, ssc_t *ssc);
void ssc_i_invite(nua_t *nua, ssc_t *ssc, nua_handle_t *nh, ssc_oper_t *op, sip_t const *sip,
		  tagi_t tags[]);
void ssc_i_state(int status, char const *phrase, nua_t *nua, ssc_t *ssc, nua_handle_t *nh,
		 ssc_oper_t *op, sip_t const *sip, tagi_t tags[]);
void sofsip_incoming_call_cb(ssc_t *ssc, nua_event_t event, void *context);
void sofsip_media_state_cb(ssc_t *ssc, GObject *media, int state, void *context);
/* A new media object of the configured implementation (never NULL). */
GObject *priv_create_media(ssc_t *ssc, const ssc_conf_t *conf, guint mediaid);
int ssc_answer(ssc_t *ssc, int status, const char *phrase);
