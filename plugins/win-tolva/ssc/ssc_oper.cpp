/* ssc_oper: the operations list of the SIP client. */
#include "ssc/ssc_oper.h"

#include "ssc/ssc_media.h"

#include <sofia-sip/sip_header.h>
#include <sofia-sip/su_tag_class.h>
#include <sofia-sip/su_tag_io.h>
#include <sofia-sip/su_tagarg.h>

#include <stdio.h>
#include <string.h>

// Operations with the REGISTER, SUBSCRIBE or PUBLISH method are marked persistent: ssc_oper_create
// never reaps them, and ssc_oper_find_by_method returns only these.
void ssc_oper_set_method(ssc_oper_t *op, sip_method_t method, const char *name)
{
	op->op_method = method;
	op->op_method_name = name;
	op->op_persistent = method == sip_method_register || method == sip_method_subscribe ||
			    method == sip_method_publish;
}

ssc_oper_t *ssc_oper_create(ssc_t *ssc, sip_method_t method, const char *name,
			    const char *address, tag_type_t tag, tag_value_t value, ...)
{
	// New operations are pushed at the head, so the first non-persistent one found here and
	// everything after it are older than the operation about to be created.
	ssc_oper_t *old = NULL;
	for (old = ssc->ssc_operations; old; old = old->op_next)
		if (!old->op_persistent)
			break;

	// The parsed To header lives in ssc_home and is freed on every return path once the handle and
	// identity have been built from it.
	sip_to_t *to = sip_to_make(ssc->ssc_home, address);
	if (!to) {
		printf("%s: %s: invalid address: %s\n", ssc->ssc_name, name, address);
		return NULL;
	}
	if (url_sanitize(to->a_url) < 0) {
		printf("%s: %s: invalid address\n", ssc->ssc_name, name);
		su_free(ssc->ssc_home, to);
		return NULL;
	}
	ssc_oper_t *op = (ssc_oper_t *)su_zalloc(ssc->ssc_home, sizeof(*op));
	if (!op) {
		printf("%s: %s: cannot create handle\n", ssc->ssc_name, name);
		su_free(ssc->ssc_home, to);
		return NULL;
	}
	op->op_prev_state = -1;
	op->op_ssc = ssc;
	op->op_next = ssc->ssc_operations;
	ssc->ssc_operations = op;

	ta_list ta;
	ta_start(ta, tag, value);
	// A REGISTER handle gets only the To header; every other method also gets the address as the
	// request URL.
	op->op_handle = nua_handle(ssc->ssc_nua, op,
				   TAG_IF(method != sip_method_register, NUTAG_URL(to->a_url)),
				   SIPTAG_TO(to), ta_tags(ta));
	ta_end(ta);

	// op_ident keeps the To header as text; ssc_mediaid_for_oper later parses it back to
	// user@host.
	op->op_ident = sip_header_as_string(ssc->ssc_home, (sip_header_t *)to);
	ssc_oper_set_method(op, method, name);

	// Creating a non-persistent operation destroys the older non-persistent ones whose
	// op_callstate is still zero, while operations with a call state survive. The new operation
	// sits before `old` and is never visited, and `next` is read before each destroy because
	// destroy frees `o`.
	if (!op->op_persistent && old) {
		ssc_oper_t *next;
		for (ssc_oper_t *o = old; o; o = next) {
			next = o->op_next;
			if (!o->op_persistent && !o->op_callstate)
				ssc_oper_destroy(ssc, o);
		}
	}
	su_free(ssc->ssc_home, to);
	return op;
}

// For a handle that nua already made, binding it to op lets nua's callbacks find the operation;
// the identity comes from the From header instead of To.
ssc_oper_t *ssc_oper_create_with_handle(ssc_t *ssc, sip_method_t method, const char *name,
					nua_handle_t *nh, sip_from_t const *from)
{
	ssc_oper_t *op = (ssc_oper_t *)su_zalloc(ssc->ssc_home, sizeof(*op));
	if (!op) {
		printf("%s: cannot create operation object for %s\n", ssc->ssc_name, name);
		return NULL;
	}
	op->op_prev_state = -1;
	op->op_next = ssc->ssc_operations;
	ssc->ssc_operations = op;
	ssc_oper_set_method(op, method, name);
	op->op_handle = nh;
	nua_handle_bind(nh, op);
	op->op_ident = sip_header_as_string(ssc->ssc_home, (sip_header_t const *)from);
	op->op_ssc = ssc;
	return op;
}

// Runs once, as an idle source or directly: it deactivates the media if it is still enabled, then
// drops the reference the operation held.
gboolean ssc_media_release_later(gpointer data)
{
	SscMedia *media = SSC_MEDIA(data);
	if (ssc_media_is_enabled(media))
		ssc_media_deactivate(media);
	g_object_unref(media);
	return G_SOURCE_REMOVE;
}

// op_media is cleared and the state callback disconnected before release, so no later state report
// reaches an operation that may already be freed.
void ssc_oper_release_media(ssc_oper_t *op, bool now)
{
	GObject *object = op->op_media;
	if (!object)
		return;
	op->op_media = NULL;
	g_signal_handlers_disconnect_matched(
		object, (GSignalMatchType)(G_SIGNAL_MATCH_FUNC | G_SIGNAL_MATCH_DATA), 0, 0, NULL,
		(gpointer)priv_media_state_cb, op);
	if (now)
		ssc_media_release_later(object);
	else
		g_idle_add(ssc_media_release_later, object);
}

void ssc_oper_destroy(ssc_t *ssc, ssc_oper_t *op)
{
	if (!op)
		return;
	// Unlinks through a pointer to the link; if op is not in the list, nothing is unlinked but it
	// is still freed.
	for (ssc_oper_t **p = &ssc->ssc_operations; *p; p = &(*p)->op_next) {
		if (*p == op) {
			*p = op->op_next;
			break;
		}
	}
	if (op->op_handle) {
		nua_handle_destroy(op->op_handle);
		op->op_handle = NULL;
	}
	/* The call's own media goes with it; every other call's media and
	 * stream stay as they are. The media may be reporting the state that
	 * ends the call: it is stopped once that report is over. */
	ssc_oper_release_media(op, false);
	if (ssc->ssc_new_call == op)
		ssc->ssc_new_call = NULL;
	su_free(ssc->ssc_home, op->op_ident);
	su_free(ssc->ssc_home, op->op_ans_phrase);
	su_free(ssc->ssc_home, op->op_remote_sdp);
	su_free(ssc->ssc_home, op);
}

void priv_destroy_oper_with_disconnect(ssc_t *ssc, ssc_oper_t *op)
{
	g_debug("priv_destroy_oper_with_disconnect, op[%p]", (void *)op);
	if (op->op_media)
		g_signal_handlers_disconnect_matched(op->op_media,
						     (GSignalMatchType)(G_SIGNAL_MATCH_FUNC |
									G_SIGNAL_MATCH_DATA),
						     0, 0, NULL, (gpointer)priv_media_state_cb, op);
	ssc_oper_destroy(ssc, op);
}

// Returns the most recently added operation whose op_callstate is 2, scanning from the head.
ssc_oper_t *ssc_oper_find_unanswered(ssc_t *ssc)
{
	for (ssc_oper_t *o = ssc->ssc_operations; o; o = o->op_next)
		if (o->op_callstate == 2)
			return o;
	return NULL;
}

GObject *ssc_media_for_oper(ssc_t *ssc, ssc_oper_t *op)
{
	(void)ssc;
	return op ? op->op_media : NULL;
}

// Media id 1 when the operation's user@host contains "2p_", else 0, including for a null operation
// or an unparsable identity; e.g. "sip:2p_b@host" gives "2p_b@host", so 1.
guint ssc_mediaid_for_oper(ssc_t *ssc, ssc_oper_t *op)
{
	char id[256];
	return op && ssc_url_user_host(ssc, op->op_ident, id, sizeof(id)) &&
			       ssc_is_second_player(ssc, id)
		       ? 1
		       : 0;
}

// Compares addresses only, so a pointer to a destroyed operation yields NULL instead of being
// dereferenced.
ssc_oper_t *ssc_oper_check(ssc_t *ssc, ssc_oper_t *op)
{
	for (ssc_oper_t *o = ssc->ssc_operations; o; o = o->op_next)
		if (o == op)
			return op;
	return NULL;
}

ssc_oper_t *ssc_oper_find_by_handle(ssc_t *ssc, nua_handle_t *nh)
{
	for (ssc_oper_t *o = ssc->ssc_operations; o; o = o->op_next)
		if (o->op_handle == nh)
			return o;
	return NULL;
}

ssc_oper_t *ssc_oper_find_by_method(ssc_t *ssc, sip_method_t method)
{
	for (ssc_oper_t *o = ssc->ssc_operations; o; o = o->op_next)
		if (o->op_method == method && o->op_persistent)
			return o;
	return NULL;
}

// Parses into a temporary home that is torn down before returning; buf gets a possibly truncated
// copy only when both user and host exist, otherwise it is left untouched and 0 is returned.
int ssc_url_user_host(ssc_t *ssc, const char *address, char *buf, size_t size)
{
	if (!address || !size)
		return 0;
	su_home_t home[1] = {SU_HOME_INIT(home)};
	int result = 0;
	sip_from_t *from = sip_from_make(home, address);
	if (from && from->a_url->url_user && from->a_url->url_host) {
		snprintf(buf, size, "%s@%s", from->a_url->url_user, from->a_url->url_host);
		result = 1;
	}
	su_home_deinit(home);
	return result;
}

// The match may fall anywhere in the text, the host part included.
int ssc_is_second_player(ssc_t *ssc, const char *text)
{
	return text && strstr(text, "2p_") ? 1 : 0;
}
