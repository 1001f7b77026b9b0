/* The SIP client's operations: one per NUA handle the client cares about
 * (the REGISTER operation, incoming calls). Newest first. */
#pragma once

#include "ssc/ssc_sip.h"

struct ssc_oper_s {
	ssc_oper_t *op_next;
	char *op_ident;
	nua_handle_t *op_handle;
	ssc_t *op_ssc;
	int32_t op_method;
	const char *op_method_name;
	int32_t op_reliable;
	int32_t op_relay;
	int32_t op_kcp;
	int32_t op_callstate;
	int32_t op_prev_state;
	uint32_t op_persistent : 1;
	/* Credentials were sent for the request in progress. */
	uint32_t op_authenticated : 1;
	/* Tells this incoming call from a later one at the same address. */
	uint32_t op_serial;
	/* The answer decided for this call, sent once its media is ready
	 * (another call may be decided meanwhile). */
	int32_t op_ans_status;
	char *op_ans_phrase;
	/* The call's own media object once it is accepted (a reference);
	 * ending the call releases it and nothing else. */
	GObject *op_media;
	/* The caller's offer, kept until the call has a media object. */
	char *op_remote_sdp;
	/* The service's check of the caller is in flight. */
	uint32_t op_checking : 1;
};

ssc_oper_t *ssc_oper_create(ssc_t *ssc, sip_method_t method, const char *name,
			    const char *address, tag_type_t tag, tag_value_t value, ...);
ssc_oper_t *ssc_oper_create_with_handle(ssc_t *ssc, sip_method_t method, const char *name,
					nua_handle_t *nh, sip_from_t const *from);
void ssc_oper_destroy(ssc_t *ssc, ssc_oper_t *op);
void ssc_oper_set_method(ssc_oper_t *op, sip_method_t method, const char *name);
ssc_oper_t *ssc_oper_check(ssc_t *ssc, ssc_oper_t *op);
ssc_oper_t *ssc_oper_find_by_handle(ssc_t *ssc, nua_handle_t *nh);
ssc_oper_t *ssc_oper_find_by_method(ssc_t *ssc, sip_method_t method);
/* 1 and "user@host" of a SIP address text in buf, else 0. */
int ssc_url_user_host(ssc_t *ssc, const char *address, char *buf, size_t size);
int ssc_is_second_player(ssc_t *ssc, const char *text);
/* The first incoming call not answered yet (call state exactly 2). */
ssc_oper_t *ssc_oper_find_unanswered(ssc_t *ssc);
/* The media object that serves the operation: the call's own once it is
 * accepted, else NULL. */
GObject *ssc_media_for_oper(ssc_t *ssc, ssc_oper_t *op);
/* The media id of a call: 1 for a caller whose user@host holds "2p_"
 * (the second player), else 0. */
guint ssc_mediaid_for_oper(ssc_t *ssc, ssc_oper_t *op);
/* Drops the call's media object (deactivated unless it is disabled): at once,
 * or from the main loop when the media may be inside its own signal. */
void ssc_oper_release_media(ssc_oper_t *op, bool now);
/* GLib source function: deactivates the media (unless it is disabled) and
 * drops the reference it was given. */
gboolean ssc_media_release_later(gpointer media);
/* Disconnects the call's media-state handler from its media, then destroys
 * the operation. */
void priv_destroy_oper_with_disconnect(ssc_t *ssc, ssc_oper_t *op);
/* "state-changed" handler of a call's media, the operation as data. */
void priv_media_state_cb(GObject *media, guint state, ssc_oper_t *op);
