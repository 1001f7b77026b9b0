/* What strangers and a slow service can make the host hold: requests sent
 * straight to the host's contact from the player's namespace (around the SIP
 * server), calls through the server while the stand-in service does not
 * answer. The host's SIP client runs in this process, in the host's
 * namespace (see call_namespaces.h); floods are bounded in count. */
#include "call_namespaces.h"
#include "kamailio_process.h"
#include "process_counts.h"
#include "test_wait.h"

#include "md5.h"
#include "paired_hosts.h"
#include "service_client.h"
#include "service_stub.h"
#include "ssc/sofia_thread.h"
#include "ssc/ssc_sip.h"
#include "ssc/tunnel_socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ice_call;

namespaces *ns;
kamailio_process *kamailio;
host_runner *host;
ServiceStub *stub;

/* A TCP connection from the player's namespace straight to the contact the
 * host registered; -1 on failure. */
int connect_to_contact(int *port)
{
	std::string dump = kamailio->ul_dump();
	std::string prefix = std::string("sip:") + host_ip + ":";
	size_t at = dump.find(prefix);
	if (at == std::string::npos)
		return -1;
	*port = atoi(dump.c_str() + at + prefix.size());
	int fd = -1;
	/* A socket belongs to the namespace it was made in. */
	std::thread([&] {
		if (namespaces::enter(ns->player))
			fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	}).join();
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_port = htons(*port);
	inet_pton(AF_INET, host_ip, &a.sin_addr);
	if (fd >= 0 && connect(fd, (struct sockaddr *)&a, sizeof(a)) != 0) {
		close(fd);
		fd = -1;
	}
	return fd;
}

/* One out-of-dialog request of a stranger. */
std::string stranger_request(const std::string &method, int port, int n)
{
	std::string id = std::to_string(n);
	return method + " sip:host1@" + host_ip + ":" + std::to_string(port) +
	       ";transport=tcp SIP/2.0\r\n"
	       "Via: SIP/2.0/TCP " + player_ip + ":5999;branch=z9hG4bK-flood-" + method + id +
	       "\r\n"
	       "Max-Forwards: 70\r\n"
	       "From: <sip:stranger@" + player_ip + ">;tag=f" + id + "\r\n"
	       "To: <sip:host1@" + host_ip + ">\r\n"
	       "Call-ID: tolva-flood-" + method + id + "@" + player_ip + "\r\n"
	       "CSeq: 1 " + method + "\r\n"
	       "Contact: <sip:stranger@" + player_ip + ":5999;transport=tcp>\r\n"
	       "Event: presence\r\n"
	       "Refer-To: <sip:nobody@" + player_ip + ":9>\r\n"
	       "Content-Length: 0\r\n\r\n";
}

/* Reads final answers from fd until `count` have come or none comes for
 * 10 s; gives their status codes. */
std::vector<int> read_answers(int fd, size_t count)
{
	struct timeval tv = {10, 0};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	std::vector<int> codes;
	std::string text;
	char buf[65536];
	while (codes.size() < count) {
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		if (n <= 0)
			break;
		text.append(buf, n);
		for (size_t at; (at = text.find("\r\n\r\n")) != std::string::npos;) {
			size_t length = 0;
			size_t h = text.find("\r\nContent-Length:");
			if (h != std::string::npos && h < at)
				length = strtoul(text.c_str() + h + 17, nullptr, 10);
			if (text.size() < at + 4 + length)
				break;
			int code = 0;
			if (sscanf(text.c_str(), "SIP/2.0 %d", &code) == 1 && code >= 200)
				codes.push_back(code);
			text.erase(0, at + 4 + length);
		}
	}
	return codes;
}

class SipFlood : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ns = new namespaces();
		ASSERT_TRUE(ns->create());
		ASSERT_TRUE(ns->enter_host());
		setenv("SU_DEBUG", "0", 1);
		stub = new ServiceStub();
		ASSERT_TRUE(stub->start()) << stub->why();
		tunnel_init();
		kamailio = new kamailio_process(sip_password, host_ip, "calls.cfg");
		ASSERT_TRUE(kamailio->start());
		host = new host_runner(sofia_runner_loop, [] {
			sofsip_ctx_t *ctx = ssc_current_context();
			if (ctx && ctx->sc_ssc)
				ssc_quit(ctx->sc_ssc);
		});
		ASSERT_TRUE(eventually([] { return kamailio->has_aor("host1"); }))
			<< kamailio->ul_dump();
	}
	static void TearDownTestSuite()
	{
		delete host;
		delete kamailio;
		tunnel_socket_close_all();
		delete stub;
		if (ns)
			ns->destroy();
		delete ns;
	}
	void SetUp() override
	{
		paired_hosts_reset();
		match_code_clear();
		stub->plan("{}");
	}
};

/* Requests anybody can send to the contact, answered by the stack or ignored:
 * after a warm-up the memory they take is given back (with a tolerance). */
TEST_F(SipFlood, StrangersRequestsLeaveMemoryFlat)
{
	const struct {
		const char *method;
		int count;
	} cases[] = {
		{"OPTIONS", 5000}, {"INFO", 2000}, {"MESSAGE", 2000}, {"NOTIFY", 2000},
		{"SUBSCRIBE", 2000}, {"PUBLISH", 2000}, {"BYE", 2000}, {"UPDATE", 2000}, {"REFER", 2000},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.method);
		int port = 0;
		int fd = connect_to_contact(&port);
		ASSERT_GE(fd, 0) << kamailio->ul_dump();
		const int batch = 100;
		int sent = 0;
		std::vector<int> codes;
		auto flood = [&](int count) {
			size_t answered = 0;
			for (int b = 0; b < count / batch; b++) {
				std::string burst;
				for (int i = 0; i < batch; i++)
					burst += stranger_request(c.method, port, sent++);
				if (send(fd, burst.data(), burst.size(), MSG_NOSIGNAL) !=
				    (ssize_t)burst.size())
					break;
				codes = read_answers(fd, batch);
				answered += codes.size();
			}
			return answered;
		};
		ASSERT_EQ(flood(500), 500u);
		long before = proc_resident_kib();
		EXPECT_EQ(flood(c.count), (size_t)c.count);
		long after = proc_resident_kib();
		close(fd);
		fprintf(stderr, "%s: answered %d, rss %ld -> %ld KiB\n", c.method,
			codes.empty() ? 0 : codes.back(), before, after);
		EXPECT_LT(after - before, 4096) << before << " KiB before, " << after << " KiB after";
	}
	EXPECT_TRUE(kamailio->has_aor("host1"));
}

/* INVITEs pipelined on one connection straight to the contact, the answers
 * read as they come: those the host takes are refused, what the flood makes
 * it hold stays bounded (it may stop reading such a connection), and it
 * goes on answering others. */
TEST_F(SipFlood, PipelinedInvitesOnOneConnectionAreRefusedWithinBoundedMemory)
{
	const struct {
		const char *name;
		size_t lead; /* bytes sent and read by the host before the rest */
	} cases[] = {
		{"all at once", 0},
		{"half an INVITE first", 200},
		{"an INVITE and a half first", 0 /* set below */},
	};
	const int count = 3000;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		int port = 0;
		int fd = connect_to_contact(&port);
		ASSERT_GE(fd, 0) << kamailio->ul_dump();
		std::string all;
		for (int i = 0; i < count; i++)
			all += stranger_request("INVITE", port, i);
		size_t lead = c.lead ? c.lead : stranger_request("INVITE", port, 0).size() * 3 / 2;
		if (&c == &cases[0])
			lead = 0;
		struct timeval tv = {10, 0};
		setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
		long before = proc_resident_kib();
		proc_reset_peak();
		if (lead) {
			ASSERT_EQ(send(fd, all.data(), lead, MSG_NOSIGNAL), (ssize_t)lead);
			std::this_thread::sleep_for(std::chrono::milliseconds(300));
		}
		std::thread writer(
			[&] { send(fd, all.data() + lead, all.size() - lead, MSG_NOSIGNAL); });
		std::vector<int> codes = read_answers(fd, count);
		shutdown(fd, SHUT_RDWR);
		writer.join();
		close(fd);
		long peak = proc_resident_kib("VmHWM:");
		/* 403 for an INVITE the host took, 503 from the stack beyond
		 * the INVITEs it keeps unanswered at once, 500 when the answers
		 * queued for the connection are too many, 413 for a connection
		 * it stops reading: none is accepted. */
		for (int code : codes)
			EXPECT_TRUE(code == 403 || code == 503 || code == 500 || code == 413) << code;
		fprintf(stderr, "INVITE %s: %zu answers, rss %ld -> peak %ld KiB\n", c.name,
			codes.size(), before, peak);
		/* About 7 KiB for each INVITE taken, kept until its
		 * transaction ends (32 s); 1.4 GB when each kept a copy of
		 * what followed it. */
		EXPECT_LT(peak - before, 49152) << before << " KiB before, peak " << peak << " KiB";
	}

	int port = 0;
	int other = connect_to_contact(&port);
	ASSERT_GE(other, 0);
	std::string options = stranger_request("OPTIONS", port, 1);
	ASSERT_EQ(send(other, options.data(), options.size(), MSG_NOSIGNAL), (ssize_t)options.size());
	EXPECT_EQ(read_answers(other, 1), std::vector<int>{200});
	close(other);
	EXPECT_TRUE(kamailio->has_aor("host1"));
}

std::string token_for(const std::string &caller)
{
	std::string joined = std::string("host1@") + host_ip + caller + "@" + host_ip;
	char token[33];
	md5_hex(joined.data(), joined.size(), token);
	return token;
}

/* The service takes the host's checks and answers none (it would have
 * vouched for the callers): each call is refused with 401 once its check
 * has timed out, and the threads and descriptors of the checks go. */
TEST_F(SipFlood, CallsWhileTheServiceHangsAreRefusedAndLeaveNothing)
{
	/* A first call makes what stays: the server's connection to the
	 * contact, the log report, what libcurl keeps. */
	call_options first;
	first.user = "warm1";
	call_result warm = caller_process(ns->player, first).wait();
	ASSERT_TRUE(warm.has("ANSWER 401")) << warm.out;
	const std::vector<std::string> users = {"hung1", "hung2", "hung3"};
	std::string tokens;
	for (const std::string &u : users)
		tokens += std::string(tokens.empty() ? "" : ", ") + "{\"token\": \"" + token_for(u) +
			  "\", \"expire_in\": 600}";
	stub->plan(R"({"default": {"hold": "hang-release", "reply": {"tokens": [)" + tokens +
		   "]}}}");
	/* The first call's check and log report have ended their threads. */
	service_client_stop();
	service_client_resume();
	size_t threads = proc_entries("/proc/self/task"), fds = proc_entries("/proc/self/fd");
	std::vector<std::unique_ptr<caller_process>> players;
	for (const std::string &u : users) {
		call_options o;
		o.user = u;
		players.push_back(std::make_unique<caller_process>(ns->player, o));
	}
	EXPECT_TRUE(eventually([&] { return stub->received_count() >= users.size(); }));
	for (auto &p : players) {
		call_result r = p->wait();
		EXPECT_TRUE(r.has("ANSWER 401")) << r.out;
	}
	for (const std::string &u : users)
		EXPECT_EQ(paired_host_find((u + "@" + host_ip).c_str(), nullptr), 0) << u;
	EXPECT_TRUE(eventually([&] {
		return proc_entries("/proc/self/task") <= threads && proc_entries("/proc/self/fd") <= fds;
	})) << proc_entries("/proc/self/task") << " threads (" << threads << " before), "
	    << proc_entries("/proc/self/fd") << " descriptors (" << fds << " before)";
	std::ofstream(stub->root() / "hang-release");
}

std::atomic<int> checks_done{0};

bool count_check(void *)
{
	checks_done++;
	return true;
}

/* As many checks in flight as the host allows, none answered yet: a caller
 * that needs another is busy at once. */
TEST_F(SipFlood, ACallBeyondTheChecksInFlightIsBusyAtOnce)
{
	stub->plan(R"({"default": {"hold": "cap-release"}})");
	checks_done = 0;
	const int limit = 8;
	for (int i = 0; i < limit; i++)
		ASSERT_TRUE(host_checker("ident-a", "ident-b", count_check, nullptr)) << i;
	call_options o;
	o.user = "capped1";
	call_result r = caller_process(ns->player, o).wait();
	EXPECT_TRUE(r.has("ANSWER 486")) << r.out;
	EXPECT_EQ(checks_done.load(), 0) << "the held checks were still in flight";
	std::ofstream(stub->root() / "cap-release");
	EXPECT_TRUE(eventually([] { return checks_done.load() == limit; }));
}

} // namespace
