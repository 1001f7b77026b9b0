/* ssc_invite: incoming calls, who may be served, the answer with the media's
 * local SDP and the call's later states. Everything runs in the SIP client's
 * thread; what arrives from other threads is carried there first. */
#include "ssc/ssc_sip.h"

#include "paired_hosts.h"
#include "service_client.h"
#include "ssc/sdp_redact.h"
#include "ssc/sofia_thread.h"
#include "ssc/ssc_media.h"
#include "ssc/ssc_media_nice.h"
#include "ssc/ssc_oper.h"
#include "ssc/tunnel_socket.h"

#include <sofia-sip/msg_addr.h>
#include <sofia-sip/sdp.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_status.h>
#include <sofia-sip/soa_tag.h>
#include <sofia-sip/su_tag_io.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <string.h>

#define ID_SIZE 256

static uint32_t next_call_serial = 1;

const char *ssc_call_mode_name(int mode)
{
	switch (mode) {
	case 0:
		return "inactive";
	case 1:
		return "sendonly";
	case 2:
		return "recvonly";
	case 3:
		return "sendrecv";
	default:
		return "none";
	}
}

/* The IP address of a socket address, IPv4-mapped IPv6 seen as IPv4. */
static bool ip_of(const struct sockaddr *a, struct in6_addr *out)
{
	memset(out, 0, sizeof(*out));
	if (a->sa_family == AF_INET) {
		out->s6_addr[10] = out->s6_addr[11] = 0xff;
		memcpy(&out->s6_addr[12], &((const struct sockaddr_in *)a)->sin_addr, 4);
		return true;
	}
	if (a->sa_family == AF_INET6) {
		*out = ((const struct sockaddr_in6 *)a)->sin6_addr;
		return true;
	}
	return false;
}

/* Calls come through the outbound proxy only: the From header names the
 * caller, so a request straight from anybody else could claim any player. */
bool ssc_sent_by_proxy(nua_t *nua, ssc_t *ssc)
{
	if (!ssc->ssc_proxy)
		return false;
	msg_t *msg = nua_current_request(nua);
	su_addrinfo_t *sender = msg ? msg_addrinfo(msg) : NULL;
	struct in6_addr from;
	if (!sender || !sender->ai_addr || !ip_of(sender->ai_addr, &from))
		return false;
	su_home_t home[1] = {SU_HOME_INIT(home)};
	bool match = false;
	url_t *url = url_make(home, ssc->ssc_proxy);
	if (url && url->url_host) {
		char host[256];
		g_strlcpy(host, url->url_host, sizeof(host));
		/* A bracketed IPv6 literal. */
		char *h = host;
		if (*h == '[') {
			h++;
			char *end = strchr(h, ']');
			if (end)
				*end = 0;
		}
		struct addrinfo hints, *list = NULL;
		memset(&hints, 0, sizeof(hints));
		hints.ai_socktype = SOCK_STREAM;
		if (getaddrinfo(h, NULL, &hints, &list) == 0) {
			for (struct addrinfo *ai = list; ai && !match; ai = ai->ai_next) {
				struct in6_addr proxy;
				match = ip_of(ai->ai_addr, &proxy) &&
					memcmp(&proxy, &from, sizeof(proxy)) == 0;
			}
			freeaddrinfo(list);
		}
	}
	su_home_deinit(home);
	return match;
}

/* A call the host has not answered after a few seconds is told in the log
 * with what it still waits for, again at growing intervals until it is
 * answered or gone: a held call is then read from the log. */
#define SSC_UNANSWERED_NOTICE_SECONDS 5

/* What an unanswered call waits for. */
static const char *ssc_call_awaits(ssc_oper_t *op)
{
	if (!op->op_ans_status)
		return op->op_checking ? "the service's check" : "a decision";
	if (op->op_media && SSC_IS_MEDIA_NICE(op->op_media)) {
		const char *what = ssc_media_nice_awaits(SSC_MEDIA_NICE(op->op_media));
		return what ? what : "the answer to go out";
	}
	return "the media";
}

struct unanswered_watch {
	uint32_t serial;
	guint seconds;
};

static gboolean ssc_unanswered_notice(gpointer data)
{
	struct unanswered_watch *watch = (struct unanswered_watch *)data;
	sofsip_ctx_t *ctx = ssc_current_context();
	ssc_t *ssc = ctx ? ctx->sc_ssc : NULL;
	ssc_oper_t *op = ssc ? ssc->ssc_operations : NULL;
	while (op && !(op->op_method == sip_method_invite && op->op_serial == watch->serial))
		op = op->op_next;
	/* Answered (3), ended (0) or gone: nothing more to tell. */
	if (!op || op->op_callstate != 2)
		return G_SOURCE_REMOVE;
	watch->seconds += SSC_UNANSWERED_NOTICE_SECONDS;
	/* Told after 5, 10, 20, 40... seconds: a call the stack never ends is
	 * not told every few seconds for ever. */
	guint ticks = watch->seconds / SSC_UNANSWERED_NOTICE_SECONDS;
	if (ticks & (ticks - 1))
		return G_SOURCE_CONTINUE;
	g_info("%s: call %u from %s not answered after %u s: waiting for %s", ssc->ssc_name,
	       watch->serial, op->op_ident ? op->op_ident : "", watch->seconds,
	       ssc_call_awaits(op));
	return G_SOURCE_CONTINUE;
}

static void ssc_watch_unanswered(ssc_oper_t *op)
{
	struct unanswered_watch *watch = g_new0(struct unanswered_watch, 1);
	watch->serial = op->op_serial;
	g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, SSC_UNANSWERED_NOTICE_SECONDS,
				   ssc_unanswered_notice, watch, g_free);
}

void ssc_i_invite(nua_t *nua, ssc_t *ssc, nua_handle_t *nh, ssc_oper_t *op, sip_t const *sip,
		  tagi_t tags[])
{
	(void)tags;
	ssc->ssc_new_call = NULL;
	if (!sip) {
		g_critical("%s: assertion '%s' failed", "ssc_i_invite", "sip");
		return;
	}
	sip_from_t const *from = sip->sip_from;
	sip_to_t const *to = sip->sip_to;
	if (!from || !to) {
		g_critical("%s: assertion '%s' failed", "ssc_i_invite", "from && to");
		return;
	}
	if (!ssc_sent_by_proxy(nua, ssc)) {
		g_warning("%s: INVITE refused: not sent by the SIP server", ssc->ssc_name);
		nua_respond(nh, SIP_403_FORBIDDEN, TAG_END());
		if (!op)
			nua_handle_destroy(nh);
		return;
	}
	if (!op) {
		op = ssc_oper_create_with_handle(ssc, SIP_METHOD_INVITE, nh, from);
		if (!op) {
			nua_respond(nh, SIP_500_INTERNAL_SERVER_ERROR, TAG_END());
			nua_handle_destroy(nh);
			return;
		}
		g_debug("ssc_oper_create_with_handle, op[%p]", (void *)op);
		op->op_callstate = 2;
		op->op_serial = next_call_serial++;
		ssc_watch_unanswered(op);
	} else {
		op->op_callstate |= 2;
	}
	if (op->op_callstate != 2) {
		g_debug("%s: re-INVITE from: %s\n", ssc->ssc_name, op->op_ident);
		return;
	}
	g_debug("%s: incoming call\n\tFrom: %s\n", ssc->ssc_name, op->op_ident);
	char *to_url = url_as_string(NULL, to->a_url);
	g_debug("\tTo: %s <%s>\n", to->a_display ? to->a_display : "", to_url ? to_url : "");
	su_free(NULL, to_url);
	if (sip->sip_subject)
		g_debug("\tSubject: %s\n", sip->sip_subject->g_value);
	op->op_reliable = op->op_relay = op->op_kcp = 0;
	if (sip->sip_supported) {
		struct {
			const char *tag;
			int32_t *flag;
		} options[] = {{"reliable", &op->op_reliable},
			       {"relay", &op->op_relay},
			       {"kcp", &op->op_kcp}};
		for (auto &o : options) {
			if (sip_has_feature(sip->sip_supported, o.tag)) {
				g_debug("\tSupported: %s\n", o.tag);
				*o.flag = 1;
			}
		}
	}
	ssc->ssc_new_call = op;
}

/* Answering. */

/* Answers one call: rejections at once, an acceptance once its media has
 * its local SDP. A call is decided once; an accepted call gets a media
 * object of its own, so that no other call's negotiation, stream or slots
 * depend on what becomes of it. */
static void ssc_answer_oper(ssc_t *ssc, ssc_oper_t *op, int status, const char *phrase)
{
	if (op->op_ans_status) {
		g_debug("%s: call already decided (%d)", ssc->ssc_name, op->op_ans_status);
		return;
	}
	ssc->ssc_ans_status = status;
	su_free(ssc->ssc_home, ssc->ssc_ans_phrase);
	ssc->ssc_ans_phrase = su_strdup(ssc->ssc_home, phrase);
	op->op_ans_status = status;
	su_free(ssc->ssc_home, op->op_ans_phrase);
	op->op_ans_phrase = su_strdup(ssc->ssc_home, phrase);
	if (status < 200 || status > 299) {
		nua_respond(op->op_handle, status, phrase, TAG_END());
		priv_destroy_oper_with_disconnect(ssc, op);
		return;
	}
	sofsip_ctx_t *ctx = ssc_current_context();
	guint mediaid = ssc_mediaid_for_oper(ssc, op);
	GObject *object = priv_create_media(ssc, ctx ? ctx->sc_conf : NULL, mediaid);
	g_object_set(object, "mediaid", mediaid, NULL);
	op->op_media = object;
	SscMedia *media = SSC_MEDIA(object);
	g_debug("ssc_answer g_signal_connect, op[%p]", (void *)op);
	g_signal_connect(object, "state-changed", G_CALLBACK(priv_media_state_cb), op);
	char id[ID_SIZE];
	if (op->op_ident) {
		if (op->op_remote_sdp)
			g_object_set(object, "remotesdp", op->op_remote_sdp, NULL);
		if (ssc_url_user_host(ssc, op->op_ident, id, sizeof(id)))
			g_object_set(object, "clientaor", id, NULL);
	}
	/* A relayed call has only relayed local candidates, whose socket talks
	 * to the relay and not to the player: it is carried on the reliable
	 * stream, which the agent keeps running over the relay. */
	gboolean reliable = op->op_reliable || op->op_relay;
	g_object_set(object, "reliable", reliable, "relay", (gboolean)op->op_relay, "kcp",
		     (gboolean)op->op_kcp, NULL);
	uint32_t serial = op->op_serial;
	/* The media stays alive here even when its call ends meanwhile. */
	g_object_ref(object);
	if (ssc_media_activate(media) < 0) {
		g_debug("%s: ERROR: unable to active media subsystem, unable to answer session.\n",
			ssc->ssc_name);
		if (ssc_oper_check(ssc, op) && op->op_serial == serial)
			priv_destroy_oper_with_disconnect(ssc, op);
	} else if (ssc_oper_check(ssc, op) && op->op_serial == serial) {
		/* In relay mode the media gathers once it has the offer's relay
		 * lines; an offer that arrived before the activation is given
		 * again. */
		if (op->op_relay && ssc_media_state(media) == sm_init) {
			char *offer = NULL;
			g_object_get(object, "remotesdp", &offer, NULL);
			if (offer)
				g_object_set(object, "remotesdp", offer, NULL);
			g_free(offer);
		}
		/* Given the offer, the media may have failed and ended the call. */
		if (ssc_oper_check(ssc, op) && op->op_serial == serial && op->op_ident)
			g_debug("%s: answering to the offer received from %s\n", ssc->ssc_name,
				op->op_ident);
	}
	g_object_unref(object);
}

int ssc_answer(ssc_t *ssc, int status, const char *phrase)
{
	ssc_oper_t *op = ssc->ssc_operations;
	while (op && (op->op_callstate != 2 || op->op_ans_status))
		op = op->op_next;
	if (!op) {
		g_debug("%s: no call to answer\n", ssc->ssc_name);
		return -1;
	}
	ssc_answer_oper(ssc, op, status, phrase);
	return 0;
}

/* The decisions. */

/* A deferred decision names its call by the call's serial, a plain number
 * handed to the host check and back: it answers that call only while it is
 * still unanswered, and nothing of it waits to be freed, whether the check
 * calls back before or after the call has ended, or never. */
static ssc_oper_t *pending_oper(ssc_t *ssc, uint32_t serial)
{
	for (ssc_oper_t *op = ssc->ssc_operations; op; op = op->op_next)
		if (op->op_method == sip_method_invite && op->op_serial == serial &&
		    op->op_callstate == 2 && !op->op_ans_status)
			return op;
	return NULL;
}

static gboolean sofsip_decide_pending_call(gpointer data)
{
	uint32_t serial = GPOINTER_TO_UINT(data);
	sofsip_ctx_t *ctx = ssc_current_context();
	ssc_t *ssc = ctx ? ctx->sc_ssc : NULL;
	ssc_oper_t *op = ssc ? pending_oper(ssc, serial) : NULL;
	char caller[ID_SIZE];
	if (!op) {
		g_debug("deferred decision: call %u is no longer waiting", serial);
	} else if (op->op_ident && ssc_url_user_host(ssc, op->op_ident, caller, sizeof(caller))) {
		int paired = paired_host_find(caller, NULL);
		if (paired <= 0) {
			g_info("Rejected for UNAUTHORIZE 2!");
			ssc_answer_oper(ssc, op, SIP_401_UNAUTHORIZED);
		} else if (tunnel_is_busy(ssc_is_second_player(ssc, caller), caller)) {
			g_info("Rejected for current stream is ready!");
			ssc_answer_oper(ssc, op, SIP_486_BUSY_HERE);
		} else {
			ssc_answer_oper(ssc, op, SIP_200_OK);
		}
	}
	return G_SOURCE_REMOVE;
}

static bool sofsip_host_check_done_cb(void *data)
{
	if (tunnel_socket_is_ready(1) || tunnel_socket_is_ready(4))
		g_usleep(1000 * 1000);
	g_idle_add(sofsip_decide_pending_call, data);
	return true;
}

void sofsip_incoming_call_cb(ssc_t *ssc, nua_event_t event, void *context)
{
	(void)context;
	if (event != nua_i_invite)
		return;
	/* Only the call this INVITE has opened is decided: a refused or
	 * repeated INVITE decides nothing, and no other call waiting for its
	 * check or its media is decided again. */
	ssc_oper_t *op = ssc_oper_check(ssc, ssc->ssc_new_call);
	ssc->ssc_new_call = NULL;
	if (!op || op->op_callstate != 2 || op->op_ans_status)
		return;
	char own[ID_SIZE], caller[ID_SIZE];
	if (!ssc_url_user_host(ssc, ssc->ssc_address, own, sizeof(own)) ||
	    !ssc_url_user_host(ssc, op->op_ident, caller, sizeof(caller)))
		return;
	int paired = paired_host_find(caller, NULL);
	bool code = match_code_is_set();
	if (!code && paired == 0) {
		/* A check that cannot start now (too many in flight) would
		 * leave the call waiting: it is busy. */
		if (!host_checker(own, caller, sofsip_host_check_done_cb,
				  GUINT_TO_POINTER(op->op_serial))) {
			g_info("Rejected for too many host checks in flight!");
			ssc_answer_oper(ssc, op, SIP_486_BUSY_HERE);
		} else {
			op->op_checking = 1;
		}
		return;
	}
	if (!ssc->ssc_autoanswer)
		return;
	if (tunnel_is_busy(ssc_is_second_player(ssc, caller), caller)) {
		g_info("Rejected for current stream is ready!");
		ssc_answer_oper(ssc, op, SIP_486_BUSY_HERE);
	} else if (!code && paired == -1) {
		g_info("Rejected for UNAUTHORIZE 1!");
		ssc_answer_oper(ssc, op, SIP_401_UNAUTHORIZED);
	} else {
		ssc_answer_oper(ssc, op, SIP_200_OK);
	}
}

/* The media's states. */

static void priv_media_state(ssc_t *ssc, GObject *media, guint state, ssc_oper_t *op)
{
	g_debug("%s, state %u", "priv_media_state_cb", state);
	switch (state) {
	case sm_local_ready:
		if (op->op_callstate & 2) {
			char *sdp = NULL;
			g_object_get(media, "localsdp", &sdp, NULL);
			if (sdp) {
				char *shown = sdp_redact(sdp);
				g_debug("%s: about to respond with local SDP:\n%s\n", ssc->ssc_name,
					shown);
				g_free(shown);
				/* This call's own answer: the user agent's last one
				 * may be another call's decided meanwhile. */
				int status = op->op_ans_status;
				op->op_callstate = status >= 200 && status <= 299 ? 3 : 0;
				nua_respond(op->op_handle, status, op->op_ans_phrase,
					    SOATAG_USER_SDP_STR(sdp), SOATAG_RTP_SORT(2),
					    SOATAG_RTP_SELECT(2), TAG_END());
				g_free(sdp);
			} else {
				g_debug("ERROR: no SDP provided by media subsystem, unable to answer call.");
				op->op_callstate = 0;
				nua_respond(op->op_handle, SIP_500_INTERNAL_SERVER_ERROR, TAG_END());
			}
		}
		break;
	case sm_error:
		g_debug("%s: Media subsystem reported an error.\n", ssc->ssc_name);
		priv_destroy_oper_with_disconnect(ssc, op);
		break;
	case sm_disabled:
		/* Still unanswered: the offer gave the media nothing to use. */
		if (op->op_callstate == 2)
			nua_respond(op->op_handle, SIP_488_NOT_ACCEPTABLE, TAG_END());
		priv_destroy_oper_with_disconnect(ssc, op);
		break;
	default:
		break;
	}
	if (ssc->ssc_media_state_cb)
		ssc->ssc_media_state_cb(ssc, media, state, ssc->ssc_cb_context);
}

struct carried_state {
	GObject *media;
	guint state;
	ssc_oper_t *op;
};

static gboolean carried_media_state(gpointer data)
{
	struct carried_state *c = (struct carried_state *)data;
	sofsip_ctx_t *ctx = ssc_current_context();
	ssc_t *ssc = ctx ? ctx->sc_ssc : NULL;
	ssc_oper_t *op = ssc ? ssc_oper_check(ssc, c->op) : NULL;
	/* The handler is disconnected when its call goes: a state that was
	 * on its way then belongs to nobody. The operation is looked at here
	 * only, never from the thread that reported. */
	if (op && g_signal_handler_find(c->media,
				  (GSignalMatchType)(G_SIGNAL_MATCH_FUNC | G_SIGNAL_MATCH_DATA), 0,
				  0, NULL, (gpointer)priv_media_state_cb, op))
		priv_media_state(ssc, c->media, c->state, op);
	g_object_unref(c->media);
	g_free(c);
	return G_SOURCE_REMOVE;
}

void priv_media_state_cb(GObject *media, guint state, ssc_oper_t *op)
{
	/* A reliable call's agent reports from its ICE-stream server thread. */
	if (!g_main_context_is_owner(g_main_context_default())) {
		struct carried_state *c = g_new0(struct carried_state, 1);
		c->media = (GObject *)g_object_ref(media);
		c->state = state;
		c->op = op;
		g_idle_add(carried_media_state, c);
		return;
	}
	sofsip_ctx_t *ctx = ssc_current_context();
	if (!ctx || !ctx->sc_ssc)
		return;
	priv_media_state(ctx->sc_ssc, media, state, op);
}

void sofsip_media_state_cb(ssc_t *ssc, GObject *object, int state, void *context)
{
	(void)context;
	SscMedia *media = SSC_MEDIA(object);
	if (state == sm_error || (state == sm_active && !media->sm_reliable)) {
		/* The report comes from inside the agent's own callbacks: the agent
		 * is released once they have returned. */
		if (ssc_media_is_enabled(media))
			g_idle_add(ssc_media_release_later, g_object_ref(object));
	}
}

GObject *priv_create_media(ssc_t *ssc, const ssc_conf_t *conf, guint mediaid)
{
	(void)ssc;
	const char *impl = conf && conf->ssc_media_impl && *conf->ssc_media_impl
				   ? conf->ssc_media_impl
				   : "nice";
	if (strstr(impl, "nice")) {
		GObject *media = (GObject *)g_object_new(SSC_MEDIA_NICE_TYPE, NULL);
		if (media) {
			if (conf)
				g_object_set(media, "stun-server", conf->ssc_stun_server, "mediaid",
					     mediaid, NULL);
			g_message("Selecting media implementation: %s", impl);
			return media;
		}
	}
	GObject *media = (GObject *)g_object_new(SSC_MEDIA_TYPE, NULL);
	g_message("Selecting media implementation: %s", "dummy");
	return media;
}

void ssc_i_state(int status, char const *phrase, nua_t *nua, ssc_t *ssc, nua_handle_t *nh,
		 ssc_oper_t *op, sip_t const *sip, tagi_t tags[])
{
	(void)status;
	(void)phrase;
	(void)nua;
	(void)nh;
	(void)sip;
	if (!op) {
		g_critical("%s: assertion '%s' failed", "ssc_i_state", "op");
		return;
	}
	int ss_state = nua_callstate_init;
	int offer_recv = 0, answer_recv = 0, offer_sent = 0, answer_sent = 0;
	char const *l_sdp = NULL, *r_sdp = NULL;
	tl_gets(tags, NUTAG_CALLSTATE_REF(ss_state), NUTAG_OFFER_RECV_REF(offer_recv),
		NUTAG_ANSWER_RECV_REF(answer_recv), NUTAG_OFFER_SENT_REF(offer_sent),
		NUTAG_ANSWER_SENT_REF(answer_sent), SOATAG_LOCAL_SDP_STR_REF(l_sdp),
		SOATAG_REMOTE_SDP_STR_REF(r_sdp), TAG_END());
	/* Only the call's own media, once it has one, hears of its SDP. */
	GObject *media = ssc_media_for_oper(ssc, op);
	uint32_t serial = op->op_serial;
	if (l_sdp) {
		if (!answer_sent && !offer_sent) {
			g_critical("%s: assertion '%s' failed", "ssc_i_state",
				   "answer_sent || offer_sent");
			return;
		}
		if (media)
			g_object_set(media, "localsdp", l_sdp, NULL);
	}
	if (r_sdp) {
		if (!answer_recv && !offer_recv) {
			g_critical("%s: assertion '%s' failed", "ssc_i_state",
				   "answer_recv || offer_recv");
			return;
		}
		if (media) {
			g_object_set(media, "remotesdp", r_sdp, NULL);
		} else {
			su_free(ssc->ssc_home, op->op_remote_sdp);
			op->op_remote_sdp = su_strdup(ssc->ssc_home, r_sdp);
		}
	}
	/* Setting an SDP may have ended the call already. */
	if (!ssc_oper_check(ssc, op) || op->op_serial != serial)
		return;
	if (ss_state == nua_callstate_ready) {
		int audio = -1, video = -1, chat = -1;
		tl_gets(tags, SOATAG_ACTIVE_AUDIO_REF(audio), SOATAG_ACTIVE_VIDEO_REF(video),
			SOATAG_ACTIVE_CHAT_REF(chat), TAG_END());
		op->op_callstate = 4;
		if (op->op_prev_state != ss_state) {
			g_debug("%s: call to %s is active => '%s'\n\taudio %s, video %s, chat %s.\n",
				ssc->ssc_name, op->op_ident, nua_callstate_name((nua_callstate)ss_state),
				ssc_call_mode_name(audio), ssc_call_mode_name(video),
				ssc_call_mode_name(chat));
			op->op_prev_state = ss_state;
		}
	} else if (ss_state == nua_callstate_terminated) {
		g_debug("%s: call to %s is terminated\n", ssc->ssc_name, op->op_ident);
		op->op_callstate = 0;
		/* Releases this call's own media only. */
		priv_destroy_oper_with_disconnect(ssc, op);
	}
}
