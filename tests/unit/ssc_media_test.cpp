/* The media object base class: its type, properties, states and signal, the
 * dummy media, and a subclass that overrides the operations as the ICE media
 * does. */
#include "ssc/ssc_media.h"

#include <glib-object.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

/* A media implementation that counts its operations. */
struct CountingMedia {
	// The SscMedia comes first so that a CountingMedia pointer and its SscMedia pointer are the
	// same address; instance_size below makes g_object_new allocate room for the counter after it.
	SscMedia parent;
	// Number of refresh calls; the SDP test zeroes it before each property write, so it counts
	// only the calls that write causes.
	int refreshes;
};
struct CountingMediaClass {
	SscMediaClass parent_class;
};

// Installed as the class's refresh slot; the cast holds only for instances of
// counting_media_get_type().
int counting_refresh(SscMedia *media)
{
	((CountingMedia *)media)->refreshes++;
	return 0;
}

// Returns 7 rather than the dummy's 0, so a caller can tell that ssc_media_activate reached this
// override and not the base one.
int counting_activate(SscMedia *media)
{
	ssc_media_set_state(media, sm_gathering);
	return 7;
}

GType counting_media_get_type()
{
	// Registered on the first call and reused after it, since registering the same type name a
	// second time would fail.
	static GType type = 0;
	if (!type) {
		GTypeInfo info = {};
		info.class_size = sizeof(CountingMediaClass);
		// Only refresh and activate are replaced; every other slot keeps the base class's dummy
		// operation, which the end of the SDP test relies on for deactivate.
		info.class_init = [](gpointer klass, gpointer) {
			SSC_MEDIA_CLASS(klass)->refresh = counting_refresh;
			SSC_MEDIA_CLASS(klass)->activate = counting_activate;
		};
		info.instance_size = sizeof(CountingMedia);
		type = g_type_register_static(SSC_MEDIA_TYPE, "CountingMediaType", &info, (GTypeFlags)0);
	}
	return type;
}

struct LogLine {
	GLogLevelFlags level;
	std::string text;
};

class SscMediaTest : public ::testing::Test {
protected:
	SscMedia *media = nullptr;
	std::vector<guint> signalled;
	std::vector<LogLine> logs;

	void SetUp() override
	{
		// Every message logged without a handler of its own lands in `logs`, including the
		// criticals and warnings of the property test; the level is masked so the fatal and
		// recursion flags do not spoil comparisons in logged().
		g_log_set_default_handler(
			[](const gchar *, GLogLevelFlags level, const gchar *message, gpointer data) {
				static_cast<std::vector<LogLine> *>(data)->push_back(
					{(GLogLevelFlags)(level & G_LOG_LEVEL_MASK), message});
			},
			&logs);
		// Made after the handler is set, so even messages from construction are captured; make()
		// also records every state-changed emission from creation on.
		media = make(SSC_MEDIA_TYPE);
	}

	void TearDown() override
	{
		if (media)
			g_object_unref(media);
		// Restored because `logs` dies with the fixture and the handler would otherwise keep a
		// dangling pointer.
		g_log_set_default_handler(g_log_default_handler, nullptr);
	}

	SscMedia *make(GType type)
	{
		SscMedia *made = SSC_MEDIA(g_object_new(type, NULL));
		// The unary plus turns the captureless lambda into a plain function pointer, which
		// G_CALLBACK needs.
		g_signal_connect(made, "state-changed", G_CALLBACK(+[](SscMedia *, guint state, gpointer data) {
			static_cast<std::vector<guint> *>(data)->push_back(state);
		}), &signalled);
		return made;
	}

	// True when any captured line has exactly this level and contains `text` anywhere in it.
	bool logged(GLogLevelFlags level, const std::string &text)
	{
		for (const auto &line : logs)
			if (line.level == level && line.text.find(text) != std::string::npos)
				return true;
		return false;
	}

	// Zero-initialised, so an unset string reads back as nullptr; for char* the caller owns the
	// returned copy and must g_free it.
	template <typename T> T get(SscMedia *m, const char *name)
	{
		T value{};
		g_object_get(m, name, &value, NULL);
		return value;
	}
};

} // namespace

TEST_F(SscMediaTest, TypeAndProperties)
{
	EXPECT_STREQ(g_type_name(SSC_MEDIA_TYPE), "SscMediaType");
	EXPECT_EQ(g_type_parent(SSC_MEDIA_TYPE), G_TYPE_OBJECT);

	const GParamFlags rw = G_PARAM_READWRITE;
	const GParamFlags rwc = (GParamFlags)(G_PARAM_READWRITE | G_PARAM_CONSTRUCT);
	const struct {
		guint id;
		const char *name, *nick, *blurb;
		GType type;
		GParamFlags flags;
	} table[] = {
		{1, "localsdp", "Local SDP", "Set local SDP.", G_TYPE_STRING, rw},
		{2, "remotesdp", "Remote SDP", "Set remote SDP.", G_TYPE_STRING, rw},
		{5, "mediaid", "media id", "media id", G_TYPE_UINT, rw},
		{6, "clientaor", "client aor", "Set client aor.", G_TYPE_STRING, rw},
		{7, "reliable", "reliable mode", "Whether the agent provides a reliable transport of messages",
			G_TYPE_BOOLEAN, rwc},
		{8, "relay", "relay mode", "Whether the agent provides a relay transport of messages",
			G_TYPE_BOOLEAN, rwc},
		{9, "kcp", "kcp support", "Whether the agent provides kcp support", G_TYPE_BOOLEAN, rwc},
	};
	guint count = 0;
	// Only the count is wanted; the returned array is freed at once. Equal to the table's size
	// means the class has no property beyond those checked.
	g_free(g_object_class_list_properties(G_OBJECT_GET_CLASS(media), &count));
	EXPECT_EQ(count, G_N_ELEMENTS(table));
	for (const auto &p : table) {
		GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(media), p.name);
		ASSERT_NE(spec, nullptr) << p.name;
		EXPECT_EQ(spec->param_id, p.id) << p.name;
		EXPECT_STREQ(g_param_spec_get_nick(spec), p.nick) << p.name;
		EXPECT_STREQ(g_param_spec_get_blurb(spec), p.blurb) << p.name;
		EXPECT_EQ(G_PARAM_SPEC_VALUE_TYPE(spec), p.type) << p.name;
		// Masked so that other flags, such as static-string flags, do not affect the comparison.
		EXPECT_EQ(spec->flags & (G_PARAM_READWRITE | G_PARAM_CONSTRUCT), p.flags) << p.name;
	}
	GParamSpecUInt *mediaid = G_PARAM_SPEC_UINT(g_object_class_find_property(G_OBJECT_GET_CLASS(media), "mediaid"));
	EXPECT_EQ(mediaid->minimum, 0u);
	EXPECT_EQ(mediaid->maximum, 1u);
	EXPECT_EQ(mediaid->default_value, 0u);

	/* A new media object. */
	EXPECT_EQ(ssc_media_state(media), (guint)sm_init);
	EXPECT_TRUE(ssc_media_is_enabled(media));
	EXPECT_EQ(get<char *>(media, "localsdp"), nullptr);
	EXPECT_FALSE(get<gboolean>(media, "reliable"));
	EXPECT_FALSE(get<gboolean>(media, "relay"));
	EXPECT_FALSE(get<gboolean>(media, "kcp"));
	EXPECT_EQ(get<guint>(media, "mediaid"), 0u);
}

TEST_F(SscMediaTest, ValuesAreStoredEachInItsOwnField)
{
	g_object_set(media, "kcp", TRUE, NULL);
	g_object_set(media, "relay", TRUE, NULL);
	EXPECT_TRUE(get<gboolean>(media, "kcp")) << "relay leaves kcp as it was";
	g_object_set(media, "relay", FALSE, "reliable", TRUE, "mediaid", 1u, "clientaor", "2p_user@example.org",
		NULL);
	EXPECT_TRUE(get<gboolean>(media, "kcp"));
	EXPECT_FALSE(get<gboolean>(media, "relay"));
	EXPECT_TRUE(get<gboolean>(media, "reliable"));
	EXPECT_EQ(get<guint>(media, "mediaid"), 1u);

	char *aor = get<char *>(media, "clientaor");
	EXPECT_STREQ(aor, "2p_user@example.org");
	g_free(aor);
	g_object_set(media, "clientaor", NULL, NULL);
	EXPECT_EQ(get<char *>(media, "clientaor"), nullptr);
}

TEST_F(SscMediaTest, StateChangesAreSignalledOnce)
{
	// Seven calls with sm_gathering and sm_active each repeated; the expected five signals show
	// that setting the current state again emits nothing.
	const guint steps[] = {sm_gathering, sm_gathering, sm_local_ready, sm_active, sm_active, sm_error, sm_init};
	for (guint state : steps)
		ssc_media_set_state(media, state);
	EXPECT_EQ(signalled, (std::vector<guint>{sm_gathering, sm_local_ready, sm_active, sm_error, sm_init}));
	EXPECT_EQ(ssc_media_state(media), (guint)sm_init);
	EXPECT_TRUE(logged(G_LOG_LEVEL_DEBUG, "Signaling media subsystem change from 3 to 4."));
	// Disabled is the one state after which is_enabled is false; the SDP test shows every other
	// state still refreshes.
	ssc_media_set_state(media, sm_disabled);
	EXPECT_FALSE(ssc_media_is_enabled(media));
}

TEST_F(SscMediaTest, DummyMedia)
{
	char *capabilities = nullptr;
	EXPECT_EQ(ssc_media_static_capabilities(media, &capabilities), 0);
	// The dummy's capabilities use bare "\n" line ends and have no final line end.
	EXPECT_STREQ(capabilities, "v=0\nm=audio 0 RTP/AVP 0\na=rtpmap:0 PCMU/8000");
	g_free(capabilities);
	// A null out-pointer is accepted and still gives 0.
	EXPECT_EQ(ssc_media_static_capabilities(media, nullptr), 0);

	EXPECT_EQ(ssc_media_activate(media), 0);
	EXPECT_EQ(ssc_media_state(media), (guint)sm_active);
	EXPECT_EQ(signalled, std::vector<guint>{sm_active}) << "activation is signalled";
	EXPECT_TRUE(logged(G_LOG_LEVEL_MESSAGE, "Activating dummy media implementation."));

	EXPECT_EQ(ssc_media_refresh(media), 0);
	EXPECT_TRUE(logged(G_LOG_LEVEL_MESSAGE, "Refreshing dummy media implementation state."));

	EXPECT_EQ(ssc_media_deactivate(media), 0);
	EXPECT_EQ(ssc_media_state(media), (guint)sm_disabled);
	EXPECT_EQ(signalled, std::vector<guint>{sm_active}) << "deactivation is not signalled";
	EXPECT_TRUE(logged(G_LOG_LEVEL_MESSAGE, "Deactivating dummy media implementation."));

	/* Activated again after a deactivation. */
	EXPECT_EQ(ssc_media_activate(media), 0);
	// Activation from sm_disabled emits again, so signalled now holds sm_active twice.
	EXPECT_EQ(signalled, (std::vector<guint>{sm_active, sm_active}));
}

TEST_F(SscMediaTest, SdpRefreshesAnEnabledMediaOnly)
{
	SscMedia *counting = make(counting_media_get_type());
	// A reference into the object, so the reset below writes the counter that counting_refresh
	// increments.
	int &refreshes = ((CountingMedia *)counting)->refreshes;
	const struct {
		guint state;
		const char *property;
		int refreshed;
	} cases[] = {
		{sm_init, "remotesdp", 1},       {sm_gathering, "localsdp", 1}, {sm_local_ready, "remotesdp", 1},
		{sm_active, "localsdp", 1},      {sm_error, "remotesdp", 1},    {sm_disabled, "remotesdp", 0},
		{sm_disabled, "localsdp", 0},
	};
	for (const auto &c : cases) {
		ssc_media_set_state(counting, c.state);
		// Reset after ssc_media_set_state so that only the property write is counted.
		refreshes = 0;
		// The text differs per case, so the stored-value check proves this write landed and not an
		// earlier case's.
		std::string sdp = std::string("v=0 ") + c.property + " in state " + std::to_string(c.state);
		g_object_set(counting, c.property, sdp.c_str(), NULL);
		EXPECT_EQ(refreshes, c.refreshed) << c.property << " in state " << c.state;
		char *stored = get<char *>(counting, c.property);
		EXPECT_EQ(std::string(stored ? stored : "(null)"), sdp) << "stored also when not refreshed";
		g_free(stored);
	}

	/* The wrappers call the subclass's operations; the rest stay the
	 * dummy's. */
	ssc_media_set_state(counting, sm_init);
	// 7 can only come from counting_activate, so the wrapper dispatched to the subclass.
	EXPECT_EQ(ssc_media_activate(counting), 7);
	EXPECT_EQ(ssc_media_state(counting), (guint)sm_gathering);
	// deactivate is not overridden: the dummy's runs, giving 0 and sm_disabled.
	EXPECT_EQ(ssc_media_deactivate(counting), 0);
	EXPECT_EQ(ssc_media_state(counting), (guint)sm_disabled);
	g_object_unref(counting); // finalisation chains through the base class
}

TEST_F(SscMediaTest, PropertyCallsOnOtherObjectsOrIdsOnlyWarn)
{
	// A plain GObject, not an SscMedia, so the base class's instance check fails.
	GObject *other = G_OBJECT(g_object_new(G_TYPE_OBJECT, NULL));
	GObjectClass *klass = G_OBJECT_GET_CLASS(media);
	GParamSpec *spec = g_object_class_find_property(klass, "kcp");
	GValue value = G_VALUE_INIT;
	g_value_init(&value, G_TYPE_BOOLEAN);
	g_value_set_boolean(&value, TRUE);

	// Calling the class slot directly skips g_object_set's own checks, so only the base class's
	// guard stands between the call and the wrong object; 9 is kcp's id in the table.
	klass->set_property(other, 9, &value, spec);
	EXPECT_TRUE(logged(G_LOG_LEVEL_CRITICAL, "SSC_IS_MEDIA (object)"));
	bool named = false;
	for (const auto &line : logs)
		named |= line.text.find("ssc_media_set_property") != std::string::npos;
	EXPECT_TRUE(named);
	logs.clear();
	klass->get_property(other, 9, &value, spec);
	EXPECT_TRUE(logged(G_LOG_LEVEL_CRITICAL, "ssc_media_get_property"));

	// No property has id 3 (the table uses 1, 2 and 5 to 9), so the unknown-id branch runs on the
	// real media object.
	klass->set_property(G_OBJECT(media), 3, &value, spec);
	EXPECT_TRUE(logged(G_LOG_LEVEL_WARNING, "Unknown object property SscMediaType:3."));
	EXPECT_FALSE(get<gboolean>(media, "kcp")) << "an unknown id stores nothing";
	g_value_unset(&value);
	g_object_unref(other);
}
