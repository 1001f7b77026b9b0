/* Reliable calls' media let go while their agents still report, under
 * AddressSanitizer. A reliable call's agent runs on the ICE-stream server's
 * thread; its media is ended from the main loop, as the SIP client does. A
 * player's agent in this process (on a thread of its own) calls each media
 * in turn, in the host's namespace of the call tests (an address to gather
 * on), and each call ends in one of three ways: while its checks run (a
 * CANCEL), while the player writes frames on the handed-over stream and the
 * server answers them (a BYE), after its checks failed (ICE failure), and
 * while the agent's handler reports that failure (held there until the main
 * loop has let the media go: the media must outlive the handler), and while
 * the agent applies the offer's candidates at the end of its gathering (held
 * there until the main loop's end of the call has begun: the end waits for
 * the apply, which must not see the offer, the stream or the agent go under
 * it). Every media object is freed once its call has ended. */
#include "call_namespaces.h"
#include "test_wait.h"

#include "nice_server.h"
#include "ssc/ssc_media_nice.h"
#include "ssc/tunnel_socket.h"

#include <agent.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace ice_call;

/* The player: one reliable stream on its own context and thread. After the
 * proofs it writes HTTP-style frames for as long as it lives, and reads and
 * drops what comes back. */
class player_agent {
public:
	explicit player_agent(bool answers_checks) : answers(answers_checks)
	{
		context = g_main_context_new();
		loop = g_main_loop_new(context, FALSE);
		cancellable = g_cancellable_new();
		thread = std::thread([this] {
			g_main_context_push_thread_default(context);
			g_main_loop_run(loop);
			g_main_context_pop_thread_default(context);
		});
		run([this] { start(); });
	}

	~player_agent()
	{
		run([this] {
			g_cancellable_cancel(cancellable);
			if (agent)
				nice_agent_remove_stream(agent, stream);
		});
		/* The cancelled reads and writes finish on the player's thread. */
		eventually([this] { return pending.load() == 0; });
		g_main_loop_quit(loop);
		thread.join();
		g_clear_object(&io);
		g_clear_object(&agent);
		g_object_unref(cancellable);
		g_main_loop_unref(loop);
		g_main_context_unref(context);
	}

	/* The player's SDP once it has gathered; "" before. */
	std::string offer()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return local_sdp;
	}

	/* Takes the host's answer (its lines end in CR LF, as in SIP): the
	 * checks start, unless this player leaves them unanswered. */
	void answer(std::string sdp)
	{
		std::erase(sdp, '\r');
		if (answers)
			run([this, sdp] { nice_agent_parse_remote_sdp(agent, sdp.c_str()); });
	}

	std::atomic<int> frames_written{0};
	std::atomic<int> bytes_read{0};

private:
	/* Runs f on the player's thread. The job goes there through the
	 * context (under GLib's own lock) and is also published through an
	 * atomic flag: ThreadSanitizer cannot see GLib's lock, but sees that. */
	template <class F> void run(F f)
	{
		struct job {
			F f;
			std::atomic<bool> published{false};
		};
		auto *handed = new job{std::move(f)};
		handed->published.store(true, std::memory_order_release);
		g_main_context_invoke(
			context,
			[](gpointer data) -> gboolean {
				auto *j = static_cast<job *>(data);
				if (j->published.load(std::memory_order_acquire))
					j->f();
				delete j;
				return G_SOURCE_REMOVE;
			},
			handed);
	}

	void start()
	{
		agent = nice_agent_new_full(context, NICE_COMPATIBILITY_RFC5245,
					    (NiceAgentOption)(NICE_AGENT_OPTION_RELIABLE |
							      NICE_AGENT_OPTION_BYTESTREAM_TCP));
		g_object_set(agent, "controlling-mode", TRUE, "upnp", FALSE, "ice-tcp", FALSE,
			     "support-kcp", FALSE, NULL);
		g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(on_gathered), this);
		g_signal_connect(agent, "component-state-changed", G_CALLBACK(on_state), this);
		stream = nice_agent_add_stream(agent, 1);
		nice_agent_set_stream_name(agent, stream, "application");
		io = nice_agent_get_io_stream(agent, stream, 1);
		pending++;
		g_input_stream_read_all_async(g_io_stream_get_input_stream(io), proof,
					      sizeof proof, G_PRIORITY_DEFAULT, cancellable,
					      on_proof, this);
		nice_agent_gather_candidates(agent, stream);
	}

	static void on_gathered(NiceAgent *agent, guint, gpointer data)
	{
		auto *self = static_cast<player_agent *>(data);
		gchar *sdp = nice_agent_generate_local_sdp(agent);
		std::lock_guard<std::mutex> lock(self->mutex);
		self->local_sdp = sdp;
		g_free(sdp);
	}

	static void on_state(NiceAgent *, guint, guint, guint state, gpointer data)
	{
		auto *self = static_cast<player_agent *>(data);
		if ((state != NICE_COMPONENT_STATE_CONNECTED &&
		     state != NICE_COMPONENT_STATE_READY) ||
		    self->proof_written)
			return;
		self->proof_written = true;
		static const guint8 frame[ICE_TEST_FRAME_SIZE] = {0x80, 0x7F};
		self->write(frame, sizeof frame);
	}

	void write(const guint8 *bytes, size_t n)
	{
		pending++;
		g_output_stream_write_all_async(g_io_stream_get_output_stream(io), bytes, n,
						G_PRIORITY_DEFAULT, cancellable, on_written, this);
	}

	static void on_proof(GObject *source, GAsyncResult *res, gpointer data)
	{
		auto *self = static_cast<player_agent *>(data);
		gsize n = 0;
		if (g_input_stream_read_all_finish(G_INPUT_STREAM(source), res, &n, NULL) &&
		    n == sizeof self->proof) {
			self->writing = true;
			self->next_frame();
			self->read_more();
		}
		self->pending--;
	}

	/* An rfc4571_frame of type 3: two length bytes, the type, the text. */
	void next_frame()
	{
		static const char request[] = "/serverinfo?uniqueid=stress-player-0123456789";
		const size_t len = sizeof request - 1;
		out[0] = (guint8)((len + 1) >> 8);
		out[1] = (guint8)(len + 1);
		out[2] = 3;
		memcpy(out + 3, request, len);
		write(out, len + 3);
	}

	static void on_written(GObject *source, GAsyncResult *res, gpointer data)
	{
		auto *self = static_cast<player_agent *>(data);
		bool ok = g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), res, NULL, NULL);
		if (ok && self->writing) {
			self->frames_written++;
			self->next_frame();
		}
		self->pending--;
	}

	void read_more()
	{
		pending++;
		g_input_stream_read_async(g_io_stream_get_input_stream(io), in, sizeof in,
					  G_PRIORITY_DEFAULT, cancellable, on_read, this);
	}

	static void on_read(GObject *source, GAsyncResult *res, gpointer data)
	{
		auto *self = static_cast<player_agent *>(data);
		gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), res, NULL);
		if (n > 0) {
			self->bytes_read += (int)n;
			self->read_more();
		}
		self->pending--;
	}

	const bool answers;
	GMainContext *context;
	GMainLoop *loop;
	GCancellable *cancellable;
	std::thread thread;
	NiceAgent *agent = nullptr;
	guint stream = 0;
	GIOStream *io = nullptr;
	std::mutex mutex;
	std::string local_sdp;
	std::atomic<int> pending{0};
	bool proof_written = false;
	bool writing = false;
	guint8 proof[ICE_TEST_FRAME_SIZE];
	guint8 out[64];
	guint8 in[4096];
};

/* Runs the main loop (the SIP client's, here the test's) until `done`. */
template <class F> bool main_loop_until(F done, int seconds = 20)
{
	return eventually(
		[&] {
			while (g_main_context_iteration(NULL, FALSE))
				;
			return done();
		},
		seconds);
}

guint state_of(SscMedia *media)
{
	return __atomic_load_n(&media->sm_state, __ATOMIC_ACQUIRE);
}

enum ending { cancelled, hung_up, ice_failed, while_reporting, while_applying };

/* A thread of the agent held where the test catches it until the test
 * releases it: the first catch on a thread other than the main one. */
struct held_point {
	std::thread::id main_thread = std::this_thread::get_id();
	std::mutex mutex;
	std::condition_variable changed;
	bool inside = false;
	bool released = false;

	void hold()
	{
		if (std::this_thread::get_id() == main_thread)
			return;
		std::unique_lock<std::mutex> lock(mutex);
		if (inside)
			return;
		inside = true;
		changed.notify_all();
		/* Bounded, so that a broken test cannot hang the server. */
		changed.wait_for(lock, std::chrono::seconds(60), [this] { return released; });
	}
	bool is_inside()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return inside;
	}
	void release()
	{
		std::lock_guard<std::mutex> lock(mutex);
		released = true;
		changed.notify_all();
	}
};

/* Holds the media's report of its failed checks where the agent makes it
 * (on its timer, in the ICE-stream server's thread, inside the agent's
 * handler) until the main loop has let the media go. */
struct held_report : held_point {
	static void on_state(GObject *, guint state, gpointer data)
	{
		if (state == sm_error)
			static_cast<held_report *>(data)->hold();
	}
};

/* Holds the agent's apply of the offer's candidates (at the end of its
 * gathering, in the ICE-stream server's thread) at its first log line until
 * the main loop's end of the call says that it waits for the apply. An end
 * that does not wait finishes meanwhile; the test then lets the apply go on
 * after it. */
struct held_apply : held_point {
	bool end_waited = false;
	guint handler = 0;

	held_apply() { handler = g_log_set_handler(NULL, G_LOG_LEVEL_DEBUG, on_log, this); }
	~held_apply()
	{
		release();
		g_log_remove_handler(NULL, handler);
	}
	static void on_log(const gchar *, GLogLevelFlags, const gchar *message, gpointer data)
	{
		auto *self = static_cast<held_apply *>(data);
		if (g_str_has_prefix(message, "the end of the call waits for the remote half")) {
			std::lock_guard<std::mutex> lock(self->mutex);
			self->end_waited = true;
			self->released = true;
			self->changed.notify_all();
		} else if (g_str_has_prefix(message, "priv_set_remote_sdp_candidates ") &&
			   !g_str_has_prefix(message, "priv_set_remote_sdp_candidates skiped")) {
			self->hold();
		}
	}
	bool waited()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return end_waited;
	}
};

class ReliableMedia : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ns = new namespaces();
		ASSERT_TRUE(ns->create());
		ASSERT_TRUE(ns->enter_host());
		sip_reply_init();
		ASSERT_EQ(nice_server_start(), 0);
	}
	static void TearDownTestSuite()
	{
		nice_server_stop();
		if (ns)
			ns->destroy();
		delete ns;
	}

	/* One call of the first player, ended as `how` says. */
	void call(ending how)
	{
		const bool failing = how == ice_failed || how == while_reporting;
		player_agent player(!failing);
		GObject *object = (GObject *)g_object_new(SSC_MEDIA_NICE_TYPE, "reliable", TRUE,
							  "mediaid", 0u, "clientaor",
							  "stress@10.77.0.2", NULL);
		SscMedia *media = SSC_MEDIA(object);
		gpointer alive = object;
		g_object_add_weak_pointer(object, &alive);
		held_report held;
		if (how == while_reporting)
			g_signal_connect(object, "state-changed", G_CALLBACK(held_report::on_state),
					 &held);
		std::optional<held_apply> applying;
		if (how == while_applying) {
			/* The offer comes before the activation, as the SIP client
			 * gives it: the agent applies it when its gathering ends. */
			ASSERT_TRUE(main_loop_until([&] { return !player.offer().empty(); }));
			g_object_set(object, "remotesdp", player.offer().c_str(), NULL);
			applying.emplace();
		}
		ASSERT_EQ(ssc_media_activate(media), 0);
		if (failing)
			/* Checks that nobody answers fail within a second. */
			g_object_set(SSC_MEDIA_NICE(media)->agent, "stun-max-retransmissions", 2,
				     "stun-initial-timeout", 100, NULL);
		if (how == while_applying) {
			ASSERT_TRUE(main_loop_until([&] { return applying->is_inside(); }))
				<< "the agent did not apply the offer";
		} else {
			ASSERT_TRUE(main_loop_until([&] { return !player.offer().empty(); }));
			g_object_set(object, "remotesdp", player.offer().c_str(), NULL);
			ASSERT_TRUE(
				main_loop_until([&] { return state_of(media) >= sm_local_ready; }));
			ASSERT_NE(state_of(media), (guint)sm_error);
			player.answer(media->sm_ad_local_str);
		}
		switch (how) {
		case cancelled:
			break;
		case hung_up:
			ASSERT_TRUE(main_loop_until([&] {
				return nice_server_is_connected(0) && player.frames_written > 20 &&
				       player.bytes_read > 0;
			})) << "the player's frames were not answered: media state "
			    << state_of(media) << ", stream served " << nice_server_is_connected(0)
			    << ", frames written " << player.frames_written << ", bytes read "
			    << player.bytes_read;
			break;
		case ice_failed:
			ASSERT_TRUE(main_loop_until([&] { return state_of(media) == sm_error; }))
				<< "the checks did not fail";
			break;
		case while_reporting:
			ASSERT_TRUE(main_loop_until([&] { return held.is_inside(); }))
				<< "the failed checks were not reported";
			break;
		case while_applying:
			break;
		}
		/* What the SIP client does when the call ends. */
		ssc_media_deactivate(media);
		if (applying) {
			EXPECT_TRUE(applying->waited()) << "the end did not wait for the apply";
			applying->release();
			EXPECT_EQ(state_of(media), (guint)sm_disabled);
		}
		g_object_unref(object);
		if (how == while_reporting) {
			/* Whatever the main loop still had to do for the media is
			 * done; the agent's handler is still running. */
			while (g_main_context_iteration(NULL, FALSE))
				;
			bool kept = alive != nullptr;
			held.release();
			EXPECT_TRUE(kept) << "the media was freed under its agent's running handler";
		}
		EXPECT_TRUE(main_loop_until([&] { return alive == nullptr; }))
			<< "the media of an ended call stays";
		if (alive) {
			g_signal_handlers_disconnect_by_data(object, &held);
			g_object_remove_weak_pointer(object, &alive);
		}
		EXPECT_TRUE(main_loop_until([] { return !nice_server_is_connected(0); }))
			<< "the server still serves the ended call's stream";
	}

	static inline namespaces *ns;
};

TEST_F(ReliableMedia, CallsEndedWhileTheirAgentsReportLeaveNothingBehind)
{
	/* Failed checks take the agent some seconds to give up: fewer of those. */
	const struct {
		const char *name;
		ending how;
		int calls;
	} endings[] = {
		{"CANCEL while the checks run", cancelled, 12},
		{"BYE while the stream carries frames", hung_up, 12},
		{"the checks failed", ice_failed, 3},
		{"the checks failed, ended while the agent reports it", while_reporting, 3},
		{"CANCEL while the agent applies the offer", while_applying, 3},
	};
	for (int round = 0; round < 12; round++) {
		for (const auto &e : endings) {
			if (round >= e.calls)
				continue;
			SCOPED_TRACE(std::string(e.name) + ", call " + std::to_string(round + 1));
			ASSERT_NO_FATAL_FAILURE(call(e.how));
		}
	}
}

} // namespace
