/* ssc_events: the dispatcher of the SIP stack's events. */
#include "ssc/ssc_sip.h"

#include "ssc/ssc_oper.h"

#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_status.h>
#include <sofia-sip/su_tag_io.h>

#include <stdio.h>

// Writes exactly pl_len raw body bytes to stdout, so a body without a terminating NUL still prints
// correctly, and then adds a newline.
static void print_payload(sip_t const *sip)
{
	if (sip && sip->sip_payload && sip->sip_payload->pl_data) {
		fwrite(sip->sip_payload->pl_data, 1, sip->sip_payload->pl_len, stdout);
		fputs("\n", stdout);
	}
}

static void log_from(sip_t const *sip)
{
	if (!sip || !sip->sip_from)
		return;
	// The URL text is allocated without a home and returned with su_free on that same NULL home.
	char *url = url_as_string(NULL, sip->sip_from->a_url);
	g_debug("\tFrom: %s%s%s\n", sip->sip_from->a_display ? sip->sip_from->a_display : "",
		sip->sip_from->a_display ? " " : "", url ? url : "");
	su_free(NULL, url);
}

/* INFO and MESSAGE: an operation is bound to an unknown handle. */
static void bind_request(ssc_t *ssc, nua_handle_t *nh, ssc_oper_t *op, sip_t const *sip,
			 sip_method_t method, const char *name)
{
	// Only a request with no operation yet is bound. If the operation cannot be created, the
	// handle the stack made is destroyed so that nobody is left holding it.
	if (op || !sip)
		return;
	if (!ssc_oper_create_with_handle(ssc, method, name, nh, sip->sip_from))
		nua_handle_destroy(nh);
}

static void ssc_i_refer(nua_t *nua, ssc_t *ssc, nua_handle_t *nh, sip_t const *sip)
{
	if (!sip || !sip->sip_refer_to || !sip->sip_from)
		return;
	/* A refer makes this host call out: only the SIP server may ask that. */
	if (!ssc_sent_by_proxy(nua, ssc)) {
		g_warning("%s: REFER ignored: not sent by the SIP server", ssc->ssc_name);
		// The handle is destroyed only when no operation holds it, because an owned handle is
		// freed together with its operation.
		if (!ssc_oper_find_by_handle(ssc, nh))
			nua_handle_destroy(nh);
		return;
	}
	// Everything allocated from this temporary home, meaning both URL texts and the header text,
	// is released together by su_home_deinit at the end.
	su_home_t home[1] = {SU_HOME_INIT(home)};
	sip_refer_to_t const *refer_to = sip->sip_refer_to;
	char *to_text = url_as_string(home, refer_to->r_url);
	char *from_text = url_as_string(home, sip->sip_from->a_url);
	g_debug("%s: refer to %s from %s\n", ssc->ssc_name, to_text ? to_text : "",
		from_text ? from_text : "");
	g_debug("Please follow(i) or reject(c) the refer\n");
	// Only a SIP URL produces an outgoing INVITE. NUTAG_NOTIFY_REFER links the new call to the
	// REFER's handle so that the referrer is notified of its progress. Any other URL type is only
	// logged.
	if (refer_to->r_url->url_type == url_sip) {
		char *address = sip_header_as_string(home, (sip_header_t const *)refer_to);
		if (address)
			ssc_oper_create(ssc, SIP_METHOD_INVITE, address, NUTAG_NOTIFY_REFER(nh),
					TAG_END());
	} else {
		g_debug("Please refer to %s\n", from_text ? from_text : "");
	}
	su_home_deinit(home);
}

static void ssc_r_get_params(int status, char const *phrase, ssc_t *ssc, tagi_t tags[])
{
	g_debug("%s: nua_r_getparams: %03d %s\n", ssc->ssc_name, status, phrase);
	tl_print(stdout, "", tags);
	// The tags are dumped to stdout before they are read.
	ssc_limit_contact_reads(tags);
	tagi_t const *t = tl_find(tags, siptag_from);
	sip_from_t const *from = t ? (sip_from_t const *)t->t_value : NULL;
	if (from) {
		char *text = sip_header_as_string(ssc->ssc_home, (sip_header_t const *)from);
		// ssc_address is replaced only when the new text was built, so a failed conversion keeps
		// the previous address.
		if (text) {
			su_free(ssc->ssc_home, ssc->ssc_address);
			ssc->ssc_address = text;
		}
	}
}

static void ssc_r_shutdown(int status, char const *phrase, ssc_t *ssc)
{
	g_debug("%s: nua_shutdown: %03d %s\n", ssc->ssc_name, status, phrase);
	// Only a final status (200 or higher) means the shutdown has completed; provisional replies do
	// not call the exit callback.
	if (status >= 200 && ssc->ssc_exit_cb)
		ssc->ssc_exit_cb();
}

static void ssc_unknown_event(nua_event_t event, int status, char const *phrase, ssc_t *ssc,
			      nua_handle_t *nh, tagi_t tags[])
{
	// A status above 100 means the event carries a reply, so its name and phrase are logged as
	// well.
	if (status > 100)
		g_debug("%s: unknown event '%s' (%d): %03d %s\n", ssc->ssc_name,
			nua_event_name(event), event, status, phrase);
	else
		g_debug("%s: unknown event %d\n", ssc->ssc_name, event);
	tl_print(stdout, "", tags);
	// A handle that came with an unknown event is destroyed unless an operation owns it.
	if (nh && !ssc_oper_find_by_handle(ssc, nh))
		nua_handle_destroy(nh);
}

void priv_callback(nua_event_t event, int status, char const *phrase, nua_t *nua, ssc_t *ssc,
		   nua_handle_t *nh, ssc_oper_t *op, sip_t const *sip, tagi_t tags[])
{
	// Without a client there is neither dispatch nor a call to the event callback.
	if (!ssc) {
		g_critical("%s: assertion '%s' failed", "priv_callback", "ssc");
		return;
	}
	const char *name = ssc->ssc_name;
	switch (event) {
	case nua_i_error:
		g_debug("%s: error %03d %s\n", name, status, phrase);
		break;
	case nua_i_invite:
		ssc_i_invite(nua, ssc, nh, op, sip, tags);
		break;
	case nua_i_cancel:
		g_debug("%s: CANCEL received\n", name);
		break;
	case nua_i_ack:
	case nua_i_active:
	case nua_i_terminated:
		g_debug("%s:event triggerd %d\n", name, event);
		break;
	case nua_i_state:
		ssc_i_state(status, phrase, nua, ssc, nh, op, sip, tags);
		break;
	case nua_i_outbound:
		ssc_i_outbound(status, phrase, nua, ssc, nh, op, sip, tags);
		break;
	case nua_i_bye:
		g_debug("%s: BYE received\n", name);
		break;
	case nua_i_options:
		g_debug("%s: OPTIONS received\n", name);
		/* The stack has answered it; the handle it made is ours to free. */
		if (!op)
			nua_handle_destroy(nh);
		break;
	case nua_i_refer:
		ssc_i_refer(nua, ssc, nh, sip);
		break;
	case nua_i_prack:
		g_debug("%s: received PRACK %u\n", name,
			sip && sip->sip_rack ? sip->sip_rack->ra_response : 0);
		// A PRACK with no operation leaves behind a stack-made handle, which is freed here just as
		// for OPTIONS.
		if (!op)
			nua_handle_destroy(nh);
		break;
	case nua_i_info:
		g_debug("%s: new info \n", name);
		log_from(sip);
		print_payload(sip);
		bind_request(ssc, nh, op, sip, SIP_METHOD_INFO);
		break;
	case nua_i_message:
		g_debug("%s: new message \n", name);
		log_from(sip);
		if (sip && sip->sip_subject && sip->sip_subject->g_value)
			g_debug("\tSubject: %s\n", sip->sip_subject->g_value);
		print_payload(sip);
		bind_request(ssc, nh, op, sip, SIP_METHOD_MESSAGE);
		break;
	case nua_i_notify:
		// A NOTIFY with no operation is only logged; its handle is not destroyed here.
		if (op) {
			g_debug("%s: NOTIFY from %s\n", name, op->op_ident);
		} else {
			char *from = sip && sip->sip_from ? url_as_string(NULL, sip->sip_from->a_url)
							 : NULL;
			g_debug("%s: rogue NOTIFY from %s\n", name, from ? from : "");
			su_free(NULL, from);
		}
		if (sip && sip->sip_event)
			g_debug("\tEvent: %s\n", sip->sip_event->o_type);
		if (sip && sip->sip_content_type)
			g_debug("\tContent type: %s\n", sip->sip_content_type->c_type);
		print_payload(sip);
		break;
	case nua_r_get_params:
		ssc_r_get_params(status, phrase, ssc, tags);
		break;
	case nua_r_shutdown:
		ssc_r_shutdown(status, phrase, ssc);
		break;
	case nua_r_register:
		ssc_r_register(status, phrase, nua, ssc, nh, op, sip, tags);
		break;
	case nua_r_unregister:
		ssc_r_unregister(status, phrase, nua, ssc, nh, op, sip, tags);
		break;
	case nua_r_bye:
		g_debug("%s: BYE: %03d %s\n", name, status, phrase);
		break;
	default:
		ssc_unknown_event(event, status, phrase, ssc, nh, tags);
		break;
	}
	// This runs after the dispatch for every event, including unknown ones, so the callback sees
	// what the handler has just set, such as the ssc_new_call that ssc_i_invite leaves for an
	// INVITE.
	if (ssc->ssc_event_cb)
		ssc->ssc_event_cb(ssc, event, ssc->ssc_cb_context);
}
