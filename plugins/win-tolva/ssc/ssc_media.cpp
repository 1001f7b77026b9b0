/* The media object base class and the dummy media, its own implementation. */
#include "ssc/ssc_media.h"

#include <sofia-sip/su_alloc.h>

// Property ids shared by the install calls in class_init and both property switches; GObject
// refuses id 0, so the numbering starts at 1.
enum {
	PROP_LOCAL_SDP = 1,
	PROP_REMOTE_SDP = 2,
	PROP_MEDIAID = 5,
	PROP_CLIENT_AOR = 6,
	PROP_RELIABLE = 7,
	PROP_RELAY = 8,
	PROP_KCP = 9,
};

// SIGNAL_COUNT sizes the array of signal ids that class_init fills.
enum { SIGNAL_STATE_CHANGED, SIGNAL_COUNT };
static guint ssc_media_signals[SIGNAL_COUNT];
// Saved by class_init so that finalize can chain up to GObject's own finalize.
static GObjectClass *ssc_media_parent_class;

// The base class's capability text; dummy_static_capabilities hands out a fresh copy of it each
// time.
static const char dummy_capabilities[] = "v=0\nm=audio 0 RTP/AVP 0\na=rtpmap:0 PCMU/8000";

static void ssc_media_class_init(SscMediaClass *klass, gpointer data);
static void ssc_media_init(GTypeInstance *instance, gpointer klass);

GType ssc_media_get_type(void)
{
	static gsize type = 0;
	// Only one thread registers the type while any others wait in g_once_init_enter, so concurrent
	// first calls all get the same GType.
	if (g_once_init_enter(&type)) {
		static const GTypeInfo info = {
			sizeof(SscMediaClass),
			NULL,
			NULL,
			(GClassInitFunc)ssc_media_class_init,
			NULL,
			NULL,
			sizeof(SscMedia),
			0,
			ssc_media_init,
			NULL,
		};
		GType registered = g_type_register_static(G_TYPE_OBJECT, "SscMediaType", &info, (GTypeFlags)0);
		g_once_init_leave(&type, registered);
	}
	return type;
}

/* The texts are replaced whole under the media's text lock: a reliable
 * call's agent reads the remote SDP and writes the local one on the
 * ICE-stream server's thread while the SIP thread sets them. */
static void replace_text(SscMedia *media, char **field, const char *text)
{
	// The copy is made before taking the lock and the old text is freed after releasing it, so the
	// lock covers only the pointer swap. A reader under the lock sees either the old or the new
	// text, never a freed one. A NULL text stores NULL, since g_strdup(NULL) returns NULL.
	char *copy = g_strdup(text);
	g_mutex_lock(&media->sm_text_lock);
	char *old = *field;
	*field = copy;
	g_mutex_unlock(&media->sm_text_lock);
	g_free(old);
}

static void priv_set_local_sdp(SscMedia *media, const char *text)
{
	replace_text(media, &media->sm_ad_local_str, text);
}

static void priv_set_remote_sdp(SscMedia *media, const char *text)
{
	replace_text(media, &media->sm_ad_remote_str, text);
}

static void priv_set_client_aor(SscMedia *media, const char *text)
{
	replace_text(media, &media->sm_client_aor, text);
}

static void get_text(SscMedia *media, GValue *value, char *const *field)
{
	g_mutex_lock(&media->sm_text_lock);
	// g_value_set_string copies the text, so the value stays valid after the lock is dropped, even
	// if another thread then replaces the field.
	g_value_set_string(value, *field);
	g_mutex_unlock(&media->sm_text_lock);
}

void ssc_media_store_local_sdp(SscMedia *media, const char *text)
{
	priv_set_local_sdp(media, text);
}

void ssc_media_clear_remote_sdp(SscMedia *media)
{
	// Storing NULL makes ssc_media_has_remote_sdp report FALSE and ssc_media_remote_sdp_lines
	// return NULL until a new remote SDP is set.
	priv_set_remote_sdp(media, NULL);
}

gboolean ssc_media_has_remote_sdp(SscMedia *media)
{
	g_mutex_lock(&media->sm_text_lock);
	gboolean has = media->sm_ad_remote_str != NULL;
	g_mutex_unlock(&media->sm_text_lock);
	return has;
}

char *ssc_media_remote_sdp_lines(SscMedia *media)
{
	g_mutex_lock(&media->sm_text_lock);
	// The stored text itself is rewritten, so later reads also lack the CRs; "v=0\r\nm=audio"
	// becomes "v=0\n\nm=audio". Holding the lock keeps any getter from seeing a half-rewritten
	// text.
	for (char *p = media->sm_ad_remote_str; p && *p; p++)
		if (*p == '\r')
			*p = '\n';
	char *copy = g_strdup(media->sm_ad_remote_str);
	g_mutex_unlock(&media->sm_text_lock);
	return copy;
}

static void ssc_media_set_property(GObject *object, guint property_id, const GValue *value, GParamSpec *pspec)
{
	g_return_if_fail(SSC_IS_MEDIA (object));
	SscMedia *media = SSC_MEDIA(object);

	switch (property_id) {
	// Setting either SDP asks the class to refresh whenever the state is not sm_disabled, and that
	// includes sm_init. For example, setting "remotesdp" at sm_init (0) runs refresh, while after
	// a deactivation (5) the text is only stored.
	case PROP_LOCAL_SDP:
		g_debug("priv_set_local_sdp");
		priv_set_local_sdp(media, g_value_get_string(value));
		if (ssc_media_is_enabled(media))
			SSC_MEDIA_GET_CLASS(media)->refresh(media);
		break;
	case PROP_REMOTE_SDP:
		g_debug("priv_set_remote_sdp");
		priv_set_remote_sdp(media, g_value_get_string(value));
		if (ssc_media_is_enabled(media))
			SSC_MEDIA_GET_CLASS(media)->refresh(media);
		break;
	// The spec allows only 0 or 1, so GObject rejects any other value before this handler runs.
	case PROP_MEDIAID:
		media->sm_mediaid = g_value_get_uint(value);
		break;
	case PROP_CLIENT_AOR:
		g_debug("priv_set_client_aor");
		priv_set_client_aor(media, g_value_get_string(value));
		break;
	// reliable, relay and kcp are construct properties: GObject sets each one at construction, to
	// FALSE unless g_object_new is given another value. They are plain fields, read without the
	// text lock.
	case PROP_RELIABLE:
		media->sm_reliable = g_value_get_boolean(value);
		break;
	case PROP_RELAY:
		media->sm_relay = g_value_get_boolean(value);
		break;
	case PROP_KCP:
		media->sm_kcp = g_value_get_boolean(value);
		break;
	default:
		g_warning("Unknown object property %s:%u.", G_OBJECT_TYPE_NAME(object), property_id);
		break;
	}
	(void)pspec;
}

static void ssc_media_get_property(GObject *object, guint property_id, GValue *value, GParamSpec *pspec)
{
	g_return_if_fail(SSC_IS_MEDIA (object));
	SscMedia *media = SSC_MEDIA(object);

	switch (property_id) {
	case PROP_LOCAL_SDP:
		get_text(media, value, &media->sm_ad_local_str);
		break;
	case PROP_REMOTE_SDP:
		get_text(media, value, &media->sm_ad_remote_str);
		break;
	case PROP_MEDIAID:
		g_value_set_uint(value, media->sm_mediaid);
		break;
	case PROP_CLIENT_AOR:
		get_text(media, value, &media->sm_client_aor);
		break;
	case PROP_RELIABLE:
		g_value_set_boolean(value, media->sm_reliable);
		break;
	case PROP_RELAY:
		g_value_set_boolean(value, media->sm_relay);
		break;
	case PROP_KCP:
		g_value_set_boolean(value, media->sm_kcp);
		break;
	default:
		g_warning("Unknown object property %s:%u.", G_OBJECT_TYPE_NAME(object), property_id);
		break;
	}
	(void)pspec;
}

static void ssc_media_finalize(GObject *object)
{
	g_debug("%s:%d", "ssc/ssc_media", __LINE__);
	SscMedia *media = SSC_MEDIA(object);
	// Drops the reference that ssc_media_init created; the pointer is cleared so it cannot be
	// unreferenced twice.
	if (media->sm_home)
		su_home_unref(media->sm_home);
	media->sm_home = NULL;
	g_clear_pointer(&media->sm_ad_local_str, g_free);
	g_clear_pointer(&media->sm_ad_remote_str, g_free);
	g_clear_pointer(&media->sm_client_aor, g_free);
	// The lock is cleared only after the three texts it guards are freed. Chaining to GObject's
	// finalize follows the release of this object's own fields.
	g_mutex_clear(&media->sm_text_lock);
	ssc_media_parent_class->finalize(object);
}

/* The dummy media: no transport at all. */

static int dummy_static_capabilities(SscMedia *media, char **out)
{
	(void)media;
	// A NULL out only asks for the result code; nothing is allocated.
	if (out)
		*out = g_strdup(dummy_capabilities);
	return 0;
}

static int dummy_activate(SscMedia *media)
{
	g_message("Activating dummy media implementation.");
	// Goes through ssc_media_set_state, so "state-changed" is emitted with sm_active unless the
	// media already was active.
	ssc_media_set_state(media, sm_active);
	return 0;
}

static int dummy_refresh(SscMedia *media)
{
	(void)media;
	// The dummy does nothing on a refresh, so new SDPs are only stored.
	g_message("Refreshing dummy media implementation state.");
	return 0;
}

static int dummy_deactivate(SscMedia *media)
{
	// After this, ssc_media_is_enabled returns 0, so setting an SDP no longer triggers refresh.
	g_message("Deactivating dummy media implementation.");
	/* Stored without a signal. */
	g_atomic_int_set((gint *)&media->sm_state, sm_disabled);
	return 0;
}

static void ssc_media_class_init(SscMediaClass *klass, gpointer data)
{
	(void)data;
	g_debug("%s:%d", "ssc/ssc_media", __LINE__);
	GObjectClass *object_class = G_OBJECT_CLASS(klass);
	ssc_media_parent_class = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
	object_class->set_property = ssc_media_set_property;
	object_class->get_property = ssc_media_get_property;
	object_class->finalize = ssc_media_finalize;
	// The base class's own operations are the dummy ones; a subclass's class_init runs afterwards
	// and replaces these slots.
	klass->static_capabilities = dummy_static_capabilities;
	klass->activate = dummy_activate;
	klass->refresh = dummy_refresh;
	klass->deactivate = dummy_deactivate;

	const GParamFlags rw = (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
	// The construct flag makes GObject set these properties at construction even when the caller
	// omits them.
	const GParamFlags rwc = (GParamFlags)(rw | G_PARAM_CONSTRUCT);
	g_object_class_install_property(object_class, PROP_LOCAL_SDP,
		g_param_spec_string("localsdp", "Local SDP", "Set local SDP.", NULL, rw));
	g_object_class_install_property(object_class, PROP_REMOTE_SDP,
		g_param_spec_string("remotesdp", "Remote SDP", "Set remote SDP.", NULL, rw));
	g_object_class_install_property(object_class, PROP_MEDIAID,
		g_param_spec_uint("mediaid", "media id", "media id", 0, 1, 0, rw));
	g_object_class_install_property(object_class, PROP_CLIENT_AOR,
		g_param_spec_string("clientaor", "client aor", "Set client aor.", NULL, rw));
	g_object_class_install_property(object_class, PROP_RELIABLE,
		g_param_spec_boolean("reliable", "reliable mode",
			"Whether the agent provides a reliable transport of messages", FALSE, rwc));
	g_object_class_install_property(object_class, PROP_RELAY,
		g_param_spec_boolean("relay", "relay mode",
			"Whether the agent provides a relay transport of messages", FALSE, rwc));
	g_object_class_install_property(object_class, PROP_KCP,
		g_param_spec_boolean("kcp", "kcp support", "Whether the agent provides kcp support", FALSE, rwc));

	// The class offset makes state_changed the default handler, run after connected handlers
	// (G_SIGNAL_RUN_LAST). The one guint argument is the new state.
	ssc_media_signals[SIGNAL_STATE_CHANGED] = g_signal_new("state-changed", G_TYPE_FROM_CLASS(klass),
		G_SIGNAL_RUN_LAST, G_STRUCT_OFFSET(SscMediaClass, state_changed), NULL, NULL, NULL,
		G_TYPE_NONE, 1, G_TYPE_UINT);
}

static void ssc_media_init(GTypeInstance *instance, gpointer klass)
{
	(void)klass;
	g_debug("%s:%d", "ssc/ssc_media", __LINE__);
	SscMedia *media = (SscMedia *)instance;
	// sm_init counts as enabled, so an SDP set before activation already triggers a refresh.
	media->sm_state = sm_init;
	media->sm_home = (su_home_t *)su_home_new(sizeof(su_home_t));
	g_mutex_init(&media->sm_text_lock);
}

int ssc_media_static_capabilities(SscMedia *media, char **out)
{
	// Each of these four wrappers dispatches through the instance's class, so a subclass's slot
	// replaces the dummy one without its callers changing.
	return SSC_MEDIA_GET_CLASS(media)->static_capabilities(media, out);
}

int ssc_media_activate(SscMedia *media)
{
	return SSC_MEDIA_GET_CLASS(media)->activate(media);
}

int ssc_media_refresh(SscMedia *media)
{
	return SSC_MEDIA_GET_CLASS(media)->refresh(media);
}

int ssc_media_deactivate(SscMedia *media)
{
	return SSC_MEDIA_GET_CLASS(media)->deactivate(media);
}

/* A reliable call's agent sets states from the ICE-stream server's thread
 * while the SIP thread reads and sets them: the state is one atomic word. */
guint ssc_media_state(SscMedia *media)
{
	return (guint)g_atomic_int_get((gint *)&media->sm_state);
}

int ssc_media_is_enabled(SscMedia *media)
{
	// Every state except sm_disabled (5) counts as enabled, including sm_error (4).
	return ssc_media_state(media) != sm_disabled;
}

static void priv_signal_change(SscMedia *media, guint old, guint state)
{
	g_debug("Signaling media subsystem change from %u to %u.\n", old, state);
	// Handlers run synchronously on whatever thread changed the state.
	g_signal_emit(media, ssc_media_signals[SIGNAL_STATE_CHANGED], 0, state);
}

void ssc_media_set_state(SscMedia *media, guint state)
{
	// The exchange returns the value it replaced, so only a real change is signalled even when
	// threads race. If two threads both set sm_active, one sees the old value differ and emits;
	// the other sees sm_active and stays silent.
	guint old = (guint)g_atomic_int_exchange((gint *)&media->sm_state, (gint)state);
	if (old != state)
		priv_signal_change(media, old, state);
}

void ssc_media_raise_state(SscMedia *media, guint state)
{
	// When the race is lost, compare_and_exchange_full writes the current value into old and the
	// loop checks it again. Raising from sm_gathering (1) to sm_local_ready (2) stores 2 and
	// signals 1→2. If another thread reached sm_active (3) first, the retry finds 3 >= 2 and
	// returns without a signal.
	gint old = g_atomic_int_get((gint *)&media->sm_state);
	do {
		if ((guint)old >= state)
			return;
	} while (!g_atomic_int_compare_and_exchange_full((gint *)&media->sm_state, old, (gint)state,
							 &old));
	priv_signal_change(media, (guint)old, state);
}

void ssc_media_report_state(SscMedia *media, guint state)
{
	// Unlike raise, any state except sm_disabled may be replaced, even by a lower one. Reporting
	// sm_error (4) over sm_active (3) stores and signals it, while a media already at sm_disabled
	// keeps that state.
	gint old = g_atomic_int_get((gint *)&media->sm_state);
	do {
		if ((guint)old == sm_disabled || (guint)old == state)
			return;
	} while (!g_atomic_int_compare_and_exchange_full((gint *)&media->sm_state, old, (gint)state,
							 &old));
	priv_signal_change(media, (guint)old, state);
}
