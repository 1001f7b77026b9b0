/*
 * Connects two reliable libnice agents through a user-space UDP relay that shapes their traffic
 * with a lossy_link, and drives them from the test thread. Callers run nice_pair_namespace once,
 * then nice_pair_connect or nice_pair_connect_shaped, which gathers both ends, trades their
 * credentials and candidates, starts the relay thread and waits until both components are ready.
 * nice_pair_push and nice_pair_run_until then move data by iterating the pair's main context, and
 * nice_pair_free releases the agents, the context and the relay. The lossy_link is set up before
 * the relay thread starts and is used only by that thread afterwards; the test thread reads just
 * the atomic counters.
 */
#include "nice_reliable_pair.h"
#include "lossy_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

/* Socket i stands for end i towards the other end: what end 1-i sends to it
 * goes on to end i from the other socket, so each end sees the other as one
 * fixed address. Datagrams from anyone else are dropped. */
struct NiceLossyRelay {
	// Each socket is bound to a kernel-chosen loopback port and read back into self[i]; end 1-i is
	// told that self[i] is end i's address.
	int fd[2] = {-1, -1};
	sockaddr_in self[2] = {};
	// Filled in by exchange() before the candidates are rewritten; with several candidates it
	// keeps the last one's address.
	sockaddr_in real[2] = {}; // the ends' own addresses
	lossy_link link;
	/* Towards end i: bytes sent to the link, datagrams the full queue lost. */
	std::atomic<uint64_t> offered[2] = {0, 0};
	std::atomic<uint64_t> overflows[2] = {0, 0};
	// Checked once per loop pass; a pass waits at most 5 ms in poll, so a stop is seen within
	// about that.
	std::atomic<bool> stop{false};
	std::thread thread;

	void run()
	{
		std::vector<char> buf(65536);
		while (!stop) {
			// A packet due towards end `to` leaves from the other socket. Example: end 1 sends to
			// self[0], which arrives on fd[0] with to = 0 and goes out from fd[1] to real[0], so
			// end 0 sees it coming from self[1], the address it holds for end 1.
			int timeout = link.deliver(g_get_monotonic_time(), 5, [this](int to, const std::string &d) {
				sendto(fd[1 - to], d.data(), d.size(), 0, (const sockaddr *)&real[to], sizeof real[to]);
			});
			pollfd fds[2] = {{fd[0], POLLIN, 0}, {fd[1], POLLIN, 0}};
			// A timeout or a poll error goes straight back to delivering.
			if (poll(fds, 2, timeout) <= 0)
				continue;
			for (int i = 0; i < 2; ++i) {
				if (!(fds[i].revents & POLLIN))
					continue;
				sockaddr_in from{};
				socklen_t len = sizeof from;
				ssize_t n = recvfrom(fd[i], buf.data(), buf.size(), 0, (sockaddr *)&from, &len);
				int to = i; // sent to end i's stand-in by the other end
				// Only the real address of the opposite end is accepted, so a stray datagram never
				// enters the link.
				if (n < 0 || from.sin_port != real[1 - i].sin_port ||
					from.sin_addr.s_addr != real[1 - i].sin_addr.s_addr)
					continue;
				// Counted before the link decides, so random losses are included in the bytes
				// offered; only queue overflows are counted apart.
				offered[to] += n;
				if (link.take(to, buf.data(), (size_t)n, g_get_monotonic_time()) == lossy_link::overflow)
					++overflows[to];
			}
		}
	}
};

namespace {

void on_gathered(NiceAgent *, guint, gpointer data)
{
	static_cast<NiceReliableEnd *>(data)->gathered = true;
}

void on_state(NiceAgent *, guint, guint, guint state, gpointer data)
{
	// Set once READY is reached and never cleared by this code.
	if (state == NICE_COMPONENT_STATE_READY)
		static_cast<NiceReliableEnd *>(data)->ready = true;
}

void on_recv(NiceAgent *, guint, guint, guint len, gchar *buf, gpointer data)
{
	auto *end = static_cast<NiceReliableEnd *>(data);
	if (end->on_data)
		end->on_data(buf, len);
}

/* Tells `to` about `from`, whose candidates are replaced by the relay's
 * stand-in for it. */
void exchange(NiceReliablePair *pair, int from_index)
{
	NiceReliableEnd &from = pair->end[from_index], &to = pair->end[1 - from_index];
	gchar *ufrag = nullptr, *pwd = nullptr;
	nice_agent_get_local_credentials(from.agent, from.stream, &ufrag, &pwd);
	nice_agent_set_remote_credentials(to.agent, to.stream, ufrag, pwd);
	g_free(ufrag);
	g_free(pwd);
	// The candidates must be complete, which is why connect waits for gathering first.
	GSList *cands = nice_agent_get_local_candidates(from.agent, from.stream, 1);
	for (GSList *i = cands; i; i = i->next) {
		NiceCandidate *c = (NiceCandidate *)i->data;
		nice_address_copy_to_sockaddr(&c->addr, (sockaddr *)&pair->relay->real[from_index]);
		nice_address_set_from_sockaddr(&c->addr, (const sockaddr *)&pair->relay->self[from_index]);
		nice_address_set_from_sockaddr(&c->base_addr, (const sockaddr *)&pair->relay->self[from_index]);
	}
	nice_agent_set_remote_candidates(to.agent, to.stream, 1, cands);
	g_slist_free_full(cands, (GDestroyNotify)nice_candidate_free);
}

int relay_open(NiceLossyRelay *relay)
{
	for (int i = 0; i < 2; ++i) {
		relay->fd[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		if (relay->fd[i] < 0)
			return -1;
		// The 4 MiB request is not checked; the kernel may grant less.
		int size = 4 << 20;
		setsockopt(relay->fd[i], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
		setsockopt(relay->fd[i], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
		sockaddr_in addr{};
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof addr;
		if (bind(relay->fd[i], (sockaddr *)&addr, sizeof addr) != 0 ||
			getsockname(relay->fd[i], (sockaddr *)&relay->self[i], &len) != 0)
			return -1;
	}
	return 0;
}

} // namespace

void nice_pair_link_counts(NiceReliablePair *pair, int to, uint64_t *bytes, uint64_t *overflows)
{
	*bytes = pair->relay ? pair->relay->offered[to].load() : 0;
	*overflows = pair->relay ? pair->relay->overflows[to].load() : 0;
}

int nice_pair_namespace(void)
{
	// A new network namespace starts with loopback down, and the relay and agents use only
	// 127.0.0.1.
	if (unshare(CLONE_NEWNET) != 0)
		return -1;
	/* Loopback up, without a shell or an outside program. */
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	ifreq ifr{};
	strncpy(ifr.ifr_name, "lo", sizeof ifr.ifr_name - 1);
	int result = ioctl(fd, SIOCGIFFLAGS, &ifr);
	if (result == 0) {
		// Read, modify, write, so the other flags of lo are kept.
		ifr.ifr_flags |= IFF_UP;
		result = ioctl(fd, SIOCSIFFLAGS, &ifr);
	}
	close(fd);
	return result == 0 ? 0 : -1;
}

int nice_pair_connect(NiceReliablePair *pair, bool kcp, int delay_ms, double loss_percent, int timeout_ms)
{
	NicePathShape shape;
	// The other shape fields keep their defaults.
	shape.delay_ms = delay_ms;
	shape.loss_percent = loss_percent;
	return nice_pair_connect_shaped(pair, kcp, shape, timeout_ms);
}

int nice_pair_connect_shaped(NiceReliablePair *pair, bool kcp, const NicePathShape &shape, int timeout_ms)
{
	pair->context = g_main_context_new();
	pair->relay = new NiceLossyRelay;
	pair->relay->link.delay_ms = shape.delay_ms;
	pair->relay->link.loss_percent = shape.loss_percent;
	// For example 8 Mbit gives 8e6 bit/s, at which a 1000-byte datagram occupies the wire for 1
	// ms.
	pair->relay->link.rate_bps = shape.rate_mbit * 1e6;
	pair->relay->link.queue_ms = shape.queue_ms;
	// On failure everything already made stays in pair, for nice_pair_free.
	if (relay_open(pair->relay) != 0)
		return -1;
	NiceAddress local;
	nice_address_init(&local);
	nice_address_set_from_string(&local, "127.0.0.1");
	for (int i = 0; i < 2; ++i) {
		NiceReliableEnd &end = pair->end[i];
		if (!end.context)
			end.context = pair->context;
		end.agent = nice_agent_new_reliable(end.context, NICE_COMPATIBILITY_RFC5245);
		g_object_set(end.agent, "upnp", FALSE, "ice-tcp", FALSE, "support-kcp", kcp,
			"kcp-pacing", end.kcp_pacing, "controlling-mode", i == 0, NULL);
		nice_agent_add_local_address(end.agent, &local);
		end.stream = nice_agent_add_stream(end.agent, 1);
		g_signal_connect(end.agent, "candidate-gathering-done", G_CALLBACK(on_gathered), &end);
		g_signal_connect(end.agent, "component-state-changed", G_CALLBACK(on_state), &end);
		if (end.io_stream) {
			/* As the host does: a read waits on the stream from the start
			 * (it drives the checks), for the caller's first byte. */
			end.io = nice_agent_get_io_stream(end.agent, end.stream, 1);
			// Started from inside the end's context, so the read is set up there.
			g_main_context_invoke(end.context, [](gpointer data) -> gboolean {
				auto *e = static_cast<NiceReliableEnd *>(data);
				g_input_stream_read_async(g_io_stream_get_input_stream(e->io), &e->first_byte, 1,
					G_PRIORITY_DEFAULT, nullptr, [](GObject *in, GAsyncResult *res, gpointer d) {
						if (g_input_stream_read_finish(G_INPUT_STREAM(in), res, nullptr) == 1)
							static_cast<NiceReliableEnd *>(d)->first_byte_read = true;
					}, e);
				return G_SOURCE_REMOVE;
			}, &end);
		} else {
			nice_agent_attach_recv(end.agent, end.stream, 1, end.context, on_recv, &end);
		}
		if (!nice_agent_gather_candidates(end.agent, end.stream))
			return -1;
	}
	if (!nice_pair_run_until(pair, [&] { return pair->end[0].gathered && pair->end[1].gathered; }, timeout_ms))
		return -1;
	// Exchange rewrites relay->real[], so it runs before the relay thread is started.
	exchange(pair, 0);
	exchange(pair, 1);
	NiceLossyRelay *relay = pair->relay;
	relay->thread = std::thread([relay] { relay->run(); });
	return nice_pair_run_until(pair, [&] { return pair->end[0].ready && pair->end[1].ready; }, timeout_ms)
		? 0 : -1;
}

void nice_pair_free(NiceReliablePair *pair)
{
	for (NiceReliableEnd &end : pair->end) {
		// The stream goes before the agent it came from.
		g_clear_object(&end.io);
		if (end.agent) {
			if (!end.io_stream)
				nice_agent_attach_recv(end.agent, end.stream, 1, end.context, nullptr, nullptr);
			g_object_unref(end.agent);
		}
		end.agent = nullptr;
		end.context = nullptr;
	}
	if (pair->context) {
		// Pending sources are run out before the context is dropped.
		while (g_main_context_iteration(pair->context, FALSE)) {
		}
		g_main_context_unref(pair->context);
	}
	pair->context = nullptr;
	if (pair->relay) {
		// The thread is stopped and joined before its sockets are closed.
		pair->relay->stop = true;
		if (pair->relay->thread.joinable())
			pair->relay->thread.join();
		for (int fd : pair->relay->fd)
			if (fd >= 0)
				close(fd);
		delete pair->relay;
	}
	pair->relay = nullptr;
}

void nice_pair_push(NiceReliablePair *pair, int from, const char *data, size_t size, size_t *offset)
{
	NiceReliableEnd &end = pair->end[from];
	while (*offset < size) {
		// At most 16 KiB per send. Example: 40000 bytes from offset 0 go as 16384, 16384, then
		// 7232.
		size_t chunk = size - *offset < 16384 ? size - *offset : 16384;
		gint sent = nice_agent_send(end.agent, end.stream, 1, chunk, data + *offset);
		// A refused send stops early; *offset keeps the position for the next call.
		if (sent <= 0)
			return;
		*offset += sent;
	}
}

bool nice_pair_run_until(NiceReliablePair *pair, const std::function<bool()> &done, int timeout_ms)
{
	gint64 deadline = g_get_monotonic_time() + (gint64)timeout_ms * 1000;
	/* A wake-up every 2 ms, so that done() (which may also send) is looked
	 * at even while nothing arrives. */
	GSource *tick = g_timeout_source_new(2);
	// The callback does nothing; the source only wakes the blocking iteration.
	g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
	g_source_attach(tick, pair->context);
	bool result = true;
	// done() is checked before each iteration, so an already met condition returns true without
	// iterating; the deadline is checked only between iterations.
	while (!done()) {
		if (g_get_monotonic_time() >= deadline) {
			result = false;
			break;
		}
		g_main_context_iteration(pair->context, TRUE);
	}
	g_source_destroy(tick);
	g_source_unref(tick);
	return result;
}
