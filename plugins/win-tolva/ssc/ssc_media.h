/* The media object: the transport of one player's call. The SIP client gives
 * it the caller's SDP and wishes, activates it, waits for "state-changed" to
 * report sm_local_ready, answers with its local SDP and follows its later
 * states. An instance of the base class itself is the dummy media. */
#pragma once

#include <glib-object.h>

struct su_home_s;

enum ssc_media_state {
	sm_init = 0,        /* created; or relay mode waiting for the remote relay lines */
	sm_gathering = 1,   /* local candidates are being gathered */
	sm_local_ready = 2, /* the local SDP is ready: the call is answered now */
	sm_active = 3,      /* path proven and handed over, or reliable stream ready */
	sm_error = 4,       /* the path failed */
	sm_disabled = 5,    /* deactivated: no transport resources */
};

typedef struct _SscMedia SscMedia;
typedef struct _SscMediaClass SscMediaClass;

struct _SscMedia {
	GObject parent;
	guint32 sm_state;
	struct su_home_s *sm_home;
	char *sm_ad_local_str;
	char *sm_ad_remote_str;
	guint32 sm_mediaid; /* 0 first player, 1 second */
	char *sm_client_aor; /* the caller as "user@host" */
	gboolean sm_reliable;
	gboolean sm_relay;
	gboolean sm_kcp;
	/* Guards the three texts above: they are replaced whole under it and
	 * read under it (the properties' getters copy them). */
	GMutex sm_text_lock;
};

struct _SscMediaClass {
	GObjectClass parent_class;
	void (*state_changed)(SscMedia *media, guint state); /* signal default handler; empty */
	/* 0, and in *out (when given) a new SDP text of what the media can do. */
	int (*static_capabilities)(SscMedia *media, char **out);
	/* Starts the media for the call: 0 or more, negative on failure. */
	int (*activate)(SscMedia *media);
	/* Takes a new remote SDP into account: 0. */
	int (*refresh)(SscMedia *media);
	/* Stops the media and frees its transport; ends in sm_disabled: 0. */
	int (*deactivate)(SscMedia *media);
};

GType ssc_media_get_type(void);
#define SSC_MEDIA_TYPE (ssc_media_get_type())
#define SSC_MEDIA(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), SSC_MEDIA_TYPE, SscMedia))
#define SSC_MEDIA_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST((klass), SSC_MEDIA_TYPE, SscMediaClass))
#define SSC_IS_MEDIA(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), SSC_MEDIA_TYPE))
#define SSC_MEDIA_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS((obj), SSC_MEDIA_TYPE, SscMediaClass))

/* The class operations of the instance's class, and their results. */
int ssc_media_static_capabilities(SscMedia *media, char **out);
int ssc_media_activate(SscMedia *media);
int ssc_media_refresh(SscMedia *media);
int ssc_media_deactivate(SscMedia *media);

guint ssc_media_state(SscMedia *media);
/* 1 while the state is not sm_disabled. */
int ssc_media_is_enabled(SscMedia *media);
/* Stores a different state and emits "state-changed"; an equal one does
 * nothing. */
void ssc_media_set_state(SscMedia *media, guint state);
/* The same for a state the transport reached on a thread of its own: never
 * over sm_disabled, so that a media deactivated meanwhile (by the SIP
 * thread) stays disabled. */
void ssc_media_report_state(SscMedia *media, guint state);
/* The same for a step forward on the way to an answer: the state is stored
 * only while the current one is below it (an earlier step), so that a step
 * that comes late never undoes a later state, nor sm_error or sm_disabled. */
void ssc_media_raise_state(SscMedia *media, guint state);

/* The SDP texts for a media implementation whose agent works on another
 * thread than the SIP client's: each takes the text lock for itself. */
void ssc_media_store_local_sdp(SscMedia *media, const char *text);
void ssc_media_clear_remote_sdp(SscMedia *media);
gboolean ssc_media_has_remote_sdp(SscMedia *media);
/* Turns every CR of the stored remote SDP into LF (the line ends libnice
 * reads) and gives a copy of it; NULL when there is none. */
char *ssc_media_remote_sdp_lines(SscMedia *media);
