/* ssc_invite: incoming calls. Calls are not served yet: every INVITE is
 * refused with 480, and call states are only logged. Call handling with the
 * players' media objects replaces these three functions. */
#include "ssc/ssc_sip.h"

#include "ssc/ssc_oper.h"

#include <sofia-sip/sip_status.h>

void ssc_i_invite(nua_t *nua, ssc_t *ssc, nua_handle_t *nh, ssc_oper_t *op, sip_t const *sip,
		  tagi_t tags[])
{
	g_info("%s: incoming call refused: calls are not served\n", ssc->ssc_name);
	nua_respond(nh, SIP_480_TEMPORARILY_UNAVAILABLE, TAG_END());
	if (op)
		ssc_oper_destroy(ssc, op);
	else
		nua_handle_destroy(nh);
}

void ssc_i_state(int status, char const *phrase, nua_t *nua, ssc_t *ssc, nua_handle_t *nh,
		 ssc_oper_t *op, sip_t const *sip, tagi_t tags[])
{
	g_debug("%s: call state %03d %s\n", ssc->ssc_name, status, phrase);
}

void sofsip_incoming_call_cb(ssc_t *ssc, nua_event_t event, void *context) {}
