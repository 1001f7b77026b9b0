/* ssc_register: the registration of the host's address of record, its retry
 * timer and the answers to authentication challenges. */
#include "ssc/ssc_sip.h"

#include "ssc/ssc_oper.h"

#include <sofia-sip/msg_header.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_status.h>

#include <stdio.h>
#include <string.h>
#include <strings.h>

// Retry delay for ssc_schedule_register. The timer repeats at this interval until it is cancelled,
// so a request left unanswered for 5 s is sent again.
static const int register_retry_ms = 5000;

/* The REGISTER operation, made anew when the last one was answered. */
static ssc_oper_t *register_oper(ssc_t *ssc, const char *registrar, bool *existing)
{
	// With an explicit registrar, a new operation is always made. Without one, the pending
	// REGISTER operation is reused, so a retry or refresh goes out on the same handle.
	ssc_oper_t *op = registrar ? NULL : ssc_oper_find_by_method(ssc, sip_method_register);
	*existing = op != NULL;
	if (op)
		return op;
	char *address = su_strdup(ssc->ssc_home, ssc->ssc_address);
	op = ssc_oper_create(ssc, SIP_METHOD_REGISTER, address, TAG_END());
	su_free(ssc->ssc_home, address);
	return op;
}

void ssc_send_unregister(ssc_t *ssc, const char *registrar)
{
	bool existing;
	ssc_oper_t *op = register_oper(ssc, registrar, &existing);
	if (!op)
		return;
	if (existing)
		g_debug("%s: un-REGISTER %s\n", ssc->ssc_name, op->op_ident);
	else
		g_debug("%s: un-REGISTER %s%s%s\n", ssc->ssc_name, op->op_ident,
			registrar ? " at " : "", registrar ? registrar : "");
	// Clearing the flag makes challenge_repeats treat a challenge to this new request as a first
	// question, not a refusal.
	op->op_authenticated = 0;
	// Contact "*" with Expires 0 asks the registrar to drop every binding of the address of
	// record.
	nua_unregister(op->op_handle, TAG_IF(registrar, NUTAG_REGISTRAR(registrar)),
		       SIPTAG_CONTACT_STR("*"), SIPTAG_EXPIRES_STR("0"), TAG_NULL());
}

void ssc_send_register(ssc_t *ssc, const char *registrar)
{
	bool existing;
	ssc_oper_t *op = register_oper(ssc, registrar, &existing);
	if (!op)
		return;
	if (existing)
		g_debug("%s: REGISTER %s - updating existing registration\n", ssc->ssc_name,
			op->op_ident);
	else
		g_debug("%s: REGISTER %s - registering address to network\n", ssc->ssc_name,
			op->op_ident);
	op->op_authenticated = 0;
	// Asks for 120 seconds, both in the Expires header and as a contact feature parameter.
	nua_register(op->op_handle, TAG_IF(registrar, NUTAG_REGISTRAR(registrar)),
		     NUTAG_M_FEATURES("expires=120"), NUTAG_OUTBOUND("no-natify"),
		     SIPTAG_EXPIRES_STR("120"), TAG_NULL());
}

// Each firing counts one attempt. Returning TRUE keeps the source alive, so attempts repeat every
// 5 s until a 200 or ssc_schedule_register cancels it.
static gboolean ssc_register_timer_cb(gpointer data)
{
	ssc_t *ssc = (ssc_t *)data;
	ssc->ssc_register_count++;
	ssc_send_register(ssc, NULL);
	return TRUE;
}

// Zeroing the id keeps a later cancel from removing a source that is already gone.
void ssc_cancel_register_timer(ssc_t *ssc)
{
	if (ssc->ssc_register_timer) {
		g_source_remove(ssc->ssc_register_timer);
		ssc->ssc_register_timer = 0;
	}
}

void ssc_schedule_register(ssc_t *ssc)
{
	ssc_cancel_register_timer(ssc);
	// The count starts at 0, so start-up gets a timer. The first firing makes it 1 and a failure
	// then re-arms. The second firing makes it 2, and the next failure (or a pending schedule)
	// quits instead. A 200 resets it.
	if (ssc->ssc_register_count <= 1) {
		g_debug("retry register after 5s");
		ssc->ssc_register_timer = g_timeout_add(register_retry_ms, ssc_register_timer_cb, ssc);
	} else {
		ssc_quit(ssc);
	}
}

void ssc_quit(ssc_t *ssc)
{
	g_debug("%s: quitting (this can take some time)\n", ssc->ssc_name);
	// The timer goes first so no REGISTER is sent while the stack shuts down.
	ssc_cancel_register_timer(ssc);
	nua_shutdown(ssc->ssc_nua);
}

static void print_contacts(sip_t const *sip)
{
	// A null message prints nothing.
	for (sip_contact_t *m = sip ? sip->sip_contact : NULL; m; m = m->m_next) {
		char *text = sip_header_as_string(NULL, (sip_header_t *)m);
		printf("\tContact: %s\n", text ? text : "");
		su_free(NULL, text);
	}
}

/* A challenge to credentials we already sent is a refusal, not a new
 * question: answering it again would repeat the request without end. A stale
 * nonce is the exception. */
static bool challenge_repeats(ssc_oper_t *op, sip_t const *sip)
{
	// Without credentials sent for this request, any challenge is a first question.
	if (!op || !op->op_authenticated || !sip)
		return false;
	msg_auth_t const *challenges[] = {sip->sip_www_authenticate, sip->sip_proxy_authenticate};
	for (msg_auth_t const *au : challenges) {
		const char *stale = au ? msg_params_find(au->au_params, "stale=") : NULL;
		// A stale nonce means the credentials were accepted but the nonce expired, so answering
		// again is expected. Only the first four characters are compared, case-insensitively.
		if (stale && strncasecmp(stale, "true", 4) == 0)
			return false;
	}
	// Example: op_authenticated is 1 and a 401 carries WWW-Authenticate without stale=true. The
	// result is true, so the caller destroys the operation.
	return true;
}

void ssc_r_register(int status, char const *phrase, nua_t *nua, ssc_t *ssc, nua_handle_t *nh,
		    ssc_oper_t *op, sip_t const *sip, tagi_t tags[])
{
	g_debug("%s: REGISTER: %03d %s\n", ssc->ssc_name, status, phrase);
	if (status < 200) {
		/* Provisional: the final answer is still to come. */
	} else if (status == 401 || status == 407) {
		// Also taken when no Digest challenge could be recorded, since nothing would ever answer
		// it.
		if (challenge_repeats(op, sip) || !ssc_store_pending_auth(ssc, op, sip, tags)) {
			/* The refused request would hold its handle: the next
			 * attempt starts on a new one. */
			ssc_oper_destroy(ssc, op);
			ssc_schedule_register(ssc);
		}
	} else if (status == 200) {
		g_debug("%s: succesfully registered %s to network\n", ssc->ssc_name,
			ssc->ssc_address);
		// Resetting the count gives the next failure its full retry again. The operation is kept,
		// so later REGISTERs reuse its handle.
		ssc->ssc_register_count = 0;
		ssc_cancel_register_timer(ssc);
		if (ssc->ssc_registration_cb)
			ssc->ssc_registration_cb(ssc, 1, ssc->ssc_cb_context);
		print_contacts(sip);
	} else if (status >= 300) {
		// Covers every other final failure from 300 up, including 403 and 408.
		ssc_schedule_register(ssc);
	}
}

void ssc_r_unregister(int status, char const *phrase, nua_t *nua, ssc_t *ssc, nua_handle_t *nh,
		      ssc_oper_t *op, sip_t const *sip, tagi_t tags[])
{
	g_debug("%s: un-REGISTER: %03d %s\n", ssc->ssc_name, status, phrase);
	if (status < 200)
		return;
	if (status == 200) {
		if (ssc->ssc_registration_cb)
			ssc->ssc_registration_cb(ssc, 0, ssc->ssc_cb_context);
		print_contacts(sip);
		// The operation ends with a successful un-REGISTER, so the next ssc_send_register starts
		// on a new handle.
		ssc_oper_destroy(ssc, op);
	} else if (status == 401 || status == 407) {
		if (challenge_repeats(op, sip) || !ssc_store_pending_auth(ssc, op, sip, tags))
			ssc_oper_destroy(ssc, op);
	} else {
		ssc_oper_destroy(ssc, op);
	}
}

void ssc_i_outbound(int status, char const *phrase, nua_t *nua, ssc_t *ssc, nua_handle_t *nh,
		    ssc_oper_t *op, sip_t const *sip, tagi_t tags[])
{
	// 408 here is the outbound check's time-out. The registration is dropped and a new
	// registration cycle starts.
	if (status != 408)
		return;
	ssc_send_unregister(ssc, NULL);
	ssc_schedule_register(ssc);
}

/* Only Digest is answered: Basic would send the password in the clear. */
static ssc_challenge_t *make_challenge(ssc_t *ssc, ssc_oper_t *op, sip_t const *sip,
				       msg_auth_t const *au)
{
	// A refused scheme returns NULL, so ssc_store_pending_auth does not count it.
	if (!au->au_scheme || strcasecmp(au->au_scheme, "Digest") != 0) {
		g_debug("%s: authentication scheme '%s' refused\n", ssc->ssc_name,
			au->au_scheme ? au->au_scheme : "");
		return NULL;
	}
	const char *realm = msg_params_find(au->au_params, "realm=");
	// The username is the user part of the message's From URL, or empty when there is none.
	const char *user = sip && sip->sip_from ? sip->sip_from->a_url->url_user : NULL;
	ssc_challenge_t *c = (ssc_challenge_t *)su_zalloc(ssc->ssc_home, sizeof(*c));
	if (!c)
		return NULL;
	c->scheme = su_strdup(ssc->ssc_home, au->au_scheme);
	c->realm = su_strdup(ssc->ssc_home, realm ? realm : "");
	c->username = su_strdup(ssc->ssc_home, user ? user : "");
	c->oper = op;
	// The reference keeps the handle alive while the challenge waits. The operation itself is
	// rechecked in ssc_authenticate.
	c->handle = nua_handle_ref(op->op_handle);
	// Appending at the tail makes challenges get answered in the order they were received.
	ssc_challenge_t **tail = &ssc->ssc_auth_pend;
	while (*tail)
		tail = &(*tail)->next;
	*tail = c;
	return c;
}

int ssc_store_pending_auth(ssc_t *ssc, ssc_oper_t *op, sip_t const *sip, tagi_t *tags)
{
	if (!op)
		return 0;
	sip_www_authenticate_t const *wa = sip ? sip->sip_www_authenticate : NULL;
	sip_proxy_authenticate_t const *pa = sip ? sip->sip_proxy_authenticate : NULL;
	// Challenge headers passed in the tags take precedence over those in the message.
	tl_gets(tags, SIPTAG_WWW_AUTHENTICATE_REF(wa), SIPTAG_PROXY_AUTHENTICATE_REF(pa),
		TAG_NULL());

	ssc_challenge_t *last = NULL;
	if (wa) {
		char *text = sip_header_as_string(NULL, (sip_header_t const *)wa);
		printf("Server auth: %s\n", text ? text : "");
		su_free(NULL, text);
		if (ssc_challenge_t *c = make_challenge(ssc, op, sip, wa))
			last = c;
	}
	if (pa) {
		char *text = sip_header_as_string(NULL, (sip_header_t const *)pa);
		printf("Proxy auth: %s\n", text ? text : "");
		su_free(NULL, text);
		if (ssc_challenge_t *c = make_challenge(ssc, op, sip, pa))
			last = c;
	}
	// The callback runs once per response, with the proxy challenge when both were recorded.
	if (last && ssc->ssc_auth_req_cb)
		ssc->ssc_auth_req_cb(ssc, last, ssc->ssc_cb_context);
	return last ? 1 : 0;
}

// Answers with the configured credential text, "*" unless --auth was given, whichever challenge
// arrived.
void sofsip_auth_request_cb(ssc_t *ssc, const ssc_challenge_t *challenge, void *context)
{
	ssc_authenticate(ssc, ssc->ssc_auth);
}

// Worked example with realm "r" and username "u". Cred "pw" (no colon) gives "Digest:r:u:pw". Cred
// "bob:pw" (one colon) gives "Digest:r:bob:pw". Any text with two or more colons is used as it is.
char *ssc_auth_text(const char *scheme, const char *realm, const char *username,
		    const char *cred)
{
	int colons = 0;
	for (const char *p = cred; *p; p++)
		colons += *p == ':';
	if (colons == 0)
		return g_strdup_printf("%s:%s:%s:%s", scheme, realm, username, cred);
	if (colons == 1)
		return g_strdup_printf("%s:%s:%s", scheme, realm, cred);
	return g_strdup(cred);
}

void ssc_authenticate(ssc_t *ssc, const char *cred)
{
	if (!ssc->ssc_auth_pend) {
		g_debug("%s: No operation to authenticate\n", ssc->ssc_name);
		return;
	}
	bool answered = false;
	// Challenges are popped until one whose operation still exists is answered. Every popped
	// challenge is freed and its handle reference dropped. Challenges behind the answered one wait
	// for the next call.
	while (ssc->ssc_auth_pend && !answered) {
		ssc_challenge_t *c = ssc->ssc_auth_pend;
		ssc->ssc_auth_pend = c->next;
		// The operation may have been destroyed since the challenge was stored, for example after
		// a repeated challenge.
		if (ssc_oper_check(ssc, c->oper)) {
			char *text = ssc_auth_text(c->scheme, c->realm, c->username, cred ? cred : "");
			/* The credential stays out of the log. */
			g_debug("%s: authenticating %s\n", ssc->ssc_name, c->oper->op_method_name);
			// The flag is set before sending, so a further challenge to this retry counts as a
			// refusal.
			c->oper->op_authenticated = 1;
			nua_authenticate(c->oper->op_handle, NUTAG_AUTH(text), TAG_END());
			// The text holds the credential, so it is wiped before the memory is freed.
			memset(text, 0, strlen(text));
			g_free(text);
			answered = true;
		} else {
			g_debug("%s: stale authentication challenge '%s', ignoring.\n", ssc->ssc_name,
				c->realm);
		}
		nua_handle_unref(c->handle);
		su_free(ssc->ssc_home, c->scheme);
		su_free(ssc->ssc_home, c->realm);
		su_free(ssc->ssc_home, c->username);
		su_free(ssc->ssc_home, c);
	}
	if (!answered)
		g_debug("%s: No operation to authenticate\n", ssc->ssc_name);
}
