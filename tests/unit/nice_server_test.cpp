// The ICE-stream server with a loopback TCP connection standing in for the
// reliable ICE stream: accepting, cross-thread senders, the send buffer's
// limits, whole frames over a stream that takes 7 bytes per write, tear-down
// with waiting senders and the idle rule, and an owed answer written before
// the check or a stop ends the stream.
#include "client_session.h"
#include "deaf_launcher.h"
#include "framed_test_util.h"
#include "nice_server.h"
#include "paired_hosts.h"
#include "test_wait.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

/* An output stream that writes at most 7 bytes per call, and holds every
 * write while its gate is closed (until cancelled, unless cancelling is
 * ignored: a write that ends late, as a real one can). It is pollable, as
 * the ICE stream's own is, so its asynchronous writes run in the thread of
 * the context that asked for them, never in a worker thread. */
std::atomic<bool> gate_open{true};
std::atomic<bool> ignore_cancel{false};
std::atomic<int> writes_held{0}; // tries that met the closed gate

typedef struct {
	GFilterOutputStream parent;
} SlowOut;
typedef struct {
	GFilterOutputStreamClass parent_class;
} SlowOutClass;

void slow_out_pollable_init(GPollableOutputStreamInterface *iface);

G_DEFINE_TYPE_WITH_CODE(SlowOut, slow_out, G_TYPE_FILTER_OUTPUT_STREAM,
			G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_OUTPUT_STREAM, slow_out_pollable_init))

GOutputStream *base_of(gpointer stream)
{
	return g_filter_output_stream_get_base_stream(G_FILTER_OUTPUT_STREAM(stream));
}

gssize slow_write(GOutputStream *stream, const void *buffer, gsize count, GCancellable *cancellable,
		  GError **error)
{
	if (!gate_open)
		writes_held++;
	while (!gate_open) {
		if (!ignore_cancel && g_cancellable_set_error_if_cancelled(cancellable, error))
			return -1;
		g_usleep(1000);
	}
	return g_output_stream_write(base_of(stream), buffer, MIN(count, (gsize)7), cancellable,
				     error);
}

gboolean slow_is_writable(GPollableOutputStream *stream)
{
	return gate_open &&
	       g_pollable_output_stream_is_writable(G_POLLABLE_OUTPUT_STREAM(base_of(stream)));
}

gssize slow_write_nonblocking(GPollableOutputStream *stream, const void *buffer, gsize count,
			      GError **error)
{
	if (!gate_open) {
		writes_held++;
		g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "the gate is closed");
		return -1;
	}
	return g_pollable_output_stream_write_nonblocking(G_POLLABLE_OUTPUT_STREAM(base_of(stream)),
							  buffer, MIN(count, (gsize)7), nullptr,
							  error);
}

/* Ready once the gate is open; looked at every millisecond. */
gboolean gate_prepare(GSource *, gint *timeout)
{
	*timeout = 1;
	return gate_open;
}
gboolean gate_check(GSource *)
{
	return gate_open;
}
gboolean gate_dispatch(GSource *, GSourceFunc, gpointer)
{
	return G_SOURCE_CONTINUE;
}
GSourceFuncs gate_funcs = {gate_prepare, gate_check, gate_dispatch, nullptr, nullptr, nullptr};

GSource *slow_create_source(GPollableOutputStream *stream, GCancellable *cancellable)
{
	GSource *child = gate_open ? g_pollable_output_stream_create_source(
					     G_POLLABLE_OUTPUT_STREAM(base_of(stream)), nullptr)
				   : g_source_new(&gate_funcs, sizeof(GSource));
	GSource *source = g_pollable_source_new_full(stream, child,
						     ignore_cancel ? nullptr : cancellable);
	g_source_unref(child);
	return source;
}

void slow_out_pollable_init(GPollableOutputStreamInterface *iface)
{
	iface->is_writable = slow_is_writable;
	iface->write_nonblocking = slow_write_nonblocking;
	iface->create_source = slow_create_source;
}

void slow_out_class_init(SlowOutClass *klass)
{
	G_OUTPUT_STREAM_CLASS(klass)->write_fn = slow_write;
}

void slow_out_init(SlowOut *)
{
}

struct loopback {
	GSocketListener *listener = nullptr;
	GSocketConnection *server = nullptr;
	GIOStream *slow = nullptr;
	frame_client client;

	loopback()
	{
		listener = g_socket_listener_new();
		GInetAddress *lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
		GSocketAddress *addr = g_inet_socket_address_new(lo, 0);
		GSocketAddress *bound = nullptr;
		g_socket_listener_add_address(listener, addr, G_SOCKET_TYPE_STREAM,
					      G_SOCKET_PROTOCOL_TCP, nullptr, &bound, nullptr);
		uint16_t port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
		client.connect_tcp(port);
		server = g_socket_listener_accept(listener, nullptr, nullptr, nullptr);
		g_object_unref(bound);
		g_object_unref(addr);
		g_object_unref(lo);
	}
	// The same connection seen through the 7-bytes-a-write stream.
	GIOStream *slow_stream()
	{
		GOutputStream *out = (GOutputStream *)g_object_new(
			slow_out_get_type(), "base-stream",
			g_io_stream_get_output_stream(G_IO_STREAM(server)), "close-base-stream", FALSE,
			nullptr);
		slow = g_simple_io_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(server)), out);
		g_object_unref(out);
		return slow;
	}
	~loopback()
	{
		if (slow)
			g_object_unref(slow);
		if (server)
			g_object_unref(server);
		g_object_unref(listener);
	}
};

bool wait_disconnected(uint32_t player)
{
	for (int i = 0; i < 2000; i++) {
		if (!nice_server_is_connected(player))
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

// Payload of frame `i` of sender `tag`: its size varies, every byte tells
// both apart.
std::vector<uint8_t> payload_of(uint8_t tag, int i)
{
	size_t size = 1 + (size_t)(i * 977 + tag * 131) % 3000;
	std::vector<uint8_t> p(size, (uint8_t)(tag * 16 + i % 16));
	p[0] = tag;
	return p;
}

// Reads `count` frames and checks each is one of the senders' frames, in
// each sender's order.
void expect_frames(frame_client &c, int senders, int per_sender)
{
	std::vector<int> next(senders, 0);
	for (int k = 0; k < senders * per_sender; k++) {
		uint8_t type;
		std::vector<uint8_t> got;
		ASSERT_TRUE(c.read_frame(&type, &got)) << "frame " << k;
		ASSERT_EQ(type, 5);
		ASSERT_FALSE(got.empty());
		uint8_t tag = got[0];
		ASSERT_LT(tag, senders);
		EXPECT_EQ(got, payload_of(tag, next[tag])) << "frame " << k << " of sender " << (int)tag;
		next[tag]++;
	}
}

// `senders` threads each send `per_sender` frames at once; every frame
// arrives whole and every send reports its payload.
void send_and_expect(frame_client &c, GIOStream *stream, int senders, int per_sender)
{
	std::atomic<int> failures{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < senders; t++)
		threads.emplace_back([&, t] {
			for (int i = 0; i < per_sender; i++) {
				auto p = payload_of((uint8_t)t, i);
				if (nice_server_send(stream, p.data(), (uint32_t)p.size(), 5) !=
				    (int)p.size())
					failures++;
			}
		});
	expect_frames(c, senders, per_sender);
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(failures, 0);
}

class NiceServer : public ::testing::Test {
protected:
	void SetUp() override
	{
		gate_open = true;
		ignore_cancel = false;
		nice_server_start();
	}
	void TearDown() override
	{
		gate_open = true;
		nice_server_stop();
	}
	log_capture log;
};

TEST_F(NiceServer, AcceptTellsTakenFromRefused)
{
	loopback a, b;
	GIOStream *one = G_IO_STREAM(a.server), *two = G_IO_STREAM(b.server);
	EXPECT_EQ(nice_server_accept_stream(nullptr, 0), 0);
	EXPECT_EQ(nice_server_accept_stream(one, 2), 0);
	EXPECT_EQ(nice_server_get_context(2), nullptr);
	EXPECT_NE(nice_server_get_context(1), nullptr);
	EXPECT_FALSE(nice_server_is_connected(0));
	EXPECT_EQ(nice_server_accept_stream(one, 0), 1);
	EXPECT_TRUE(nice_server_is_connected(0));
	EXPECT_EQ(nice_server_accept_stream(two, 0), 0) << "a busy player's second stream is refused";
	const uint8_t hi[] = "hi";
	EXPECT_EQ(nice_server_send(one, hi, 2, 3), 2) << "the first stream stays";
	EXPECT_EQ(nice_server_send(two, hi, 2, 3), -1);
	uint8_t type;
	std::vector<uint8_t> got;
	ASSERT_TRUE(a.client.read_frame(&type, &got));
	EXPECT_EQ(type, 3);
	EXPECT_EQ(got, (std::vector<uint8_t>{'h', 'i'}));
	EXPECT_EQ(nice_server_accept_stream(two, 1), 1) << "the other player's instance is free";
}

TEST_F(NiceServer, ConcurrentSendersEachGetTheirFrame)
{
	loopback a;
	ASSERT_EQ(nice_server_accept_stream(G_IO_STREAM(a.server), 0), 1);
	send_and_expect(a.client, G_IO_STREAM(a.server), 4, 100);
}

TEST_F(NiceServer, SendBufferLimits)
{
	loopback a;
	GIOStream *s = G_IO_STREAM(a.server);
	ASSERT_EQ(nice_server_accept_stream(s, 0), 1);
	std::vector<uint8_t> big(70000);
	for (size_t i = 0; i < big.size(); i++)
		big[i] = (uint8_t)(i * 13);
	struct {
		uint32_t length;
		int result;
		size_t received; // 0: nothing goes out
	} cases[] = {{65532, 65532, 65532}, {65533, -1, 0}, {65534, -1, 0}, {65535, 65532, 65532},
		     {70000, 65532, 65532},  {0, 0, 0}};
	for (auto &c : cases) {
		log.clear();
		EXPECT_EQ(nice_server_send(s, big.data(), c.length, 5), c.result) << c.length;
		if (c.result < 0) {
			EXPECT_TRUE(log.contains("sendbuf is full, discard")) << c.length;
			continue;
		}
		uint8_t type;
		std::vector<uint8_t> got;
		ASSERT_TRUE(a.client.read_frame(&type, &got)) << c.length;
		ASSERT_EQ(got.size(), c.received) << c.length;
		EXPECT_TRUE(std::equal(got.begin(), got.end(), big.begin())) << c.length;
	}
}

TEST_F(NiceServer, SevenByteWritesKeepFramesWhole)
{
	loopback a;
	GIOStream *s = a.slow_stream();
	ASSERT_EQ(nice_server_accept_stream(s, 1), 1);
	send_and_expect(a.client, s, 3, 20);
}

// Senders on a stream whose writes are held: none waits for the peer, each
// frame is queued at once; then `end` tears the stream down and a send
// after that fails.
void teardown_with_held_writes(loopback &a, const std::function<void()> &end)
{
	GIOStream *s = a.slow_stream();
	ASSERT_EQ(nice_server_accept_stream(s, 0), 1);
	gate_open = false;
	writes_held = 0;
	std::atomic<int> returned{0}, queued{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++)
		threads.emplace_back([&, t] {
			auto p = payload_of((uint8_t)t, 0);
			if (nice_server_send(s, p.data(), (uint32_t)p.size(), 5) == (int)p.size())
				queued++;
			returned++;
		});
	// Every sender has returned while a frame's write is held.
	EXPECT_TRUE(eventually([&] { return returned == 4 && writes_held > 0; }));
	EXPECT_EQ(queued, 4);
	end();
	for (auto &t : threads)
		t.join();
	EXPECT_TRUE(eventually([] { return !nice_server_is_connected(0); }));
	auto p = payload_of(0, 1);
	EXPECT_EQ(nice_server_send(s, p.data(), (uint32_t)p.size(), 5), -1);
}

TEST_F(NiceServer, AStopEndsAStreamWithHeldWrites)
{
	loopback a;
	teardown_with_held_writes(a, [] { nice_server_stop(); });
	EXPECT_TRUE(log.contains("nice server handle_connection_error"));
	nice_server_start(); // for TearDown
}

TEST_F(NiceServer, ABadFrameEndsAStreamWithHeldWrites)
{
	loopback a;
	teardown_with_held_writes(a, [&] {
		a.client.send_frame(8193, 2, {});
		EXPECT_TRUE(log.wait_for("rfc4571_frame size error(8193), discard"));
	});
}

// A call that ends takes its stream back before its agent ends the stream
// from the call's thread: once the release returns, the instance holds no
// reference to the stream and no write of its is in flight (a write that
// completed later would drop the last reference from the instance's
// thread while the agent ends the stream). Whether the stream is still
// served or was torn down already by a bad frame, with a write held past
// its cancelling.
TEST_F(NiceServer, ReleaseReturnsOnceNothingIsInFlight)
{
	for (bool torn_down_first : {false, true}) {
		SCOPED_TRACE(torn_down_first ? "torn down first" : "still served");
		loopback a;
		GIOStream *s = a.slow_stream();
		GOutputStream *out = g_io_stream_get_output_stream(s);
		ASSERT_EQ(nice_server_accept_stream(s, 0), 1);
		gate_open = false;
		ignore_cancel = true;
		writes_held = 0;
		std::thread sender([&] {
			auto p = payload_of(0, 0);
			EXPECT_EQ(nice_server_send(s, p.data(), (uint32_t)p.size(), 5),
				  (int)p.size()) << "the sender waits for the peer";
		});
		ASSERT_TRUE(eventually([] { return writes_held > 0; }));
		log.clear();
		if (torn_down_first) {
			a.client.send_frame(8193, 2, {});
			ASSERT_TRUE(wait_disconnected(0));
		}
		std::atomic<bool> released{false};
		guint out_refs = 0, stream_refs = 0;
		std::thread release([&] {
			nice_server_release_stream(s, 0);
			out_refs = G_OBJECT(out)->ref_count;
			stream_refs = G_OBJECT(s)->ref_count;
			released = true;
		});
		// The held write ends only when the gate opens, once the
		// instance has taken the release.
		EXPECT_TRUE(log.wait_for("nice server lets a stream go"));
		gate_open = true;
		release.join();
		sender.join();
		EXPECT_TRUE(released);
		EXPECT_EQ(out_refs, 1u) << "a write was still in flight";
		EXPECT_EQ(stream_refs, 1u) << "the instance still held the stream";
		EXPECT_FALSE(nice_server_is_connected(0));
		ignore_cancel = false;
	}
}

// A device paired for good (no time limit, a member), not saved; its player
// sends a /cancel on a stream of player 0 and the launcher (leaving the quit
// message unread) has it waiting: the answer is owed.
void cancel_owed(loopback &a, deaf_launcher &launcher, const char *paired_id)
{
	paired_host entry = {};
	snprintf(entry.uuid, sizeof(entry.uuid), "%s", paired_id);
	entry.duration = -1;
	entry.membership = 2;
	paired_host_add(&entry, false);
	ASSERT_TRUE(launcher.start_ready("unread")) << launcher.said();
	ASSERT_EQ(nice_server_accept_stream(a.slow_stream(), 0), 1);
	std::string cancel = std::string("/cancel?uniqueid=") + paired_id;
	ASSERT_TRUE(a.client.send_frame((uint16_t)(cancel.size() + 1), 3,
					{cancel.begin(), cancel.end()}));
	std::chrono::steady_clock::time_point waited;
	ASSERT_TRUE(eventually([&] { return launcher.message_waited(&waited); })) << launcher.said();
}

// A client that asks faster than it reads: the answers of a burst of
// requests outgrow the send buffer while the stream writes slowly. The
// requests wait in the stream until writes make room, and every one is
// answered; no answer is refused and the stream is not ended for it.
TEST_F(NiceServer, AClientThatAsksFasterThanItReadsIsHeldUpNotEnded)
{
	loopback a;
	ASSERT_EQ(nice_server_accept_stream(a.slow_stream(), 0), 1);
	const int requests = 2000;
	std::vector<uint8_t> burst;
	for (int i = 0; i < requests; i++) {
		std::string q = "/serverinfo?uniqueid=burst-" + std::to_string(i);
		uint16_t n = (uint16_t)(q.size() + 1);
		burst.insert(burst.end(), {(uint8_t)(n >> 8), (uint8_t)n, 3});
		burst.insert(burst.end(), q.begin(), q.end());
	}
	// The whole burst at once, from a thread: the host stops reading while
	// it holds a request, and this thread reads the answers meanwhile.
	std::atomic<bool> sent{false};
	std::thread sender([&] { sent = a.client.send_bytes(burst); });
	size_t answer_bytes = 0;
	int answered = 0;
	for (; answered < requests; answered++) {
		uint8_t type;
		std::vector<uint8_t> got;
		if (!a.client.read_frame(&type, &got))
			break;
		EXPECT_EQ(type, 3) << "answer " << answered;
		answer_bytes += got.size() + 3;
	}
	sender.join();
	EXPECT_TRUE(sent);
	EXPECT_EQ(answered, requests);
	EXPECT_GT(answer_bytes, (size_t)NICE_SEND_BUFFER) << "the burst's answers fit the buffer";
	EXPECT_FALSE(log.contains("sendbuf is full")) << "an answer was refused";
	EXPECT_TRUE(nice_server_is_connected(0));
}

// A stream whose session expires while the answer to its /cancel is owed
// (the launcher leaves the quit message unread) and whose writes are held
// (its peer reads nothing): the check ends it all the same, and the answer
// goes with it.
TEST_F(NiceServer, TheCheckEndsAStreamWhateverItOwes)
{
	deaf_launcher launcher;
	loopback a;
	cancel_owed(a, launcher, "nice-cancel-paired-id");
	if (HasFatalFailure())
		return;
	writes_held = 0;
	gate_open = false;
	// A frame whose write is held: the peer reads nothing.
	auto p = payload_of(0, 0);
	ASSERT_EQ(nice_server_send(a.slow, p.data(), (uint32_t)p.size(), 5),
		  (int)p.size());
	ASSERT_TRUE(eventually([] { return writes_held > 0; }));
	// The device is known no more: the session expires at the next check.
	paired_hosts_reset();
	session_refresh_all();
	EXPECT_TRUE(wait_disconnected(0)) << "the check waited for what the stream owes";
	EXPECT_TRUE(log.contains("nice client expired"));
	gate_open = true;
	EXPECT_TRUE(eventually([&] { return launcher.ended.load(); }));
}

// Stopping the instance while the answer to a /cancel is owed: the answer is
// written, then the stream ends; when its write is held (a player that does
// not read) the stop gives up on it and still ends.
TEST_F(NiceServer, AStopWritesTheOwedAnswerFirst)
{
	for (bool reads : {true, false}) {
		SCOPED_TRACE(reads ? "the player reads" : "the player never reads");
		deaf_launcher launcher;
		loopback a;
		cancel_owed(a, launcher, "nice-stop-cancel-paired-id");
		if (HasFatalFailure())
			return;
		writes_held = 0;
		gate_open = reads;
		log.clear();
		std::atomic<bool> stopped{false};
		std::thread stopper([&] {
			nice_server_stop();
			stopped = true;
		});
		if (reads) {
			std::string got;
			EXPECT_TRUE(reads_ok_answer(a.client, &got)) << "the stop dropped the answer: " << got;
		}
		EXPECT_TRUE(eventually([&] { return stopped.load(); })) << "the stop hangs";
		stopper.join();
		EXPECT_TRUE(log.contains("nice server stops once the owed answer is written"));
		EXPECT_EQ(log.contains("the owed answer was not written in time"), !reads);
		if (!reads) {
			EXPECT_GT(writes_held, 0);
		}
		EXPECT_FALSE(nice_server_is_connected(0));
		EXPECT_TRUE(eventually([&] { return launcher.ended.load(); }));
		gate_open = true;
		nice_server_start();
	}
}

TEST_F(NiceServer, IncomingFramesAndTheLengthRule)
{
	struct {
		uint16_t n;
		const char *line;
	} cases[] = {{0, "rfc4571_frame size error(0), discard"},
		     {8193, "rfc4571_frame size error(8193), discard"},
		     {1, "No extra http client"}};
	for (auto &c : cases) {
		log.clear();
		loopback a;
		ASSERT_EQ(nice_server_accept_stream(G_IO_STREAM(a.server), 0), 1);
		ASSERT_TRUE(a.client.send_frame(c.n, 2, {}));
		EXPECT_TRUE(log.wait_for(c.line) || log.wait_for("not paired")) << c.n;
		EXPECT_TRUE(wait_disconnected(0)) << c.n;
		EXPECT_TRUE(a.client.closed_by_peer()) << c.n;
	}
}

// The rule counts whole seconds of the clock from the stream's arrival:
// never closed within 10 s of it, however slow or fast the machine.
TEST_F(NiceServer, IdleStreamClosedAfterElevenSeconds)
{
	loopback a;
	auto before = std::chrono::steady_clock::now();
	ASSERT_EQ(nice_server_accept_stream(G_IO_STREAM(a.server), 1), 1);
	EXPECT_TRUE(a.client.closed_by_peer());
	EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::seconds(10)) << "not before 11 s";
	EXPECT_TRUE(eventually([] { return !nice_server_is_connected(1); }));
}

} // namespace
