// The window-message channel: a post that waits until the receiver has taken
// the message off its channel (what a cancel relies on before it ends the
// games a launcher may have started), or until the receiver stops listening.
// A receiver that stopped reading with its queue full holds no sender: a
// post does not wait for room, and a post that waits gives up at its
// time-out.
#include "win.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Waits (a minute at most) until a message waits on the channel, untaken, and
// returns its connection. The listening socket turns readable as soon as the
// sender connects, before its message is sent: a receiver that closed then
// would have the send fail, not leave the message unread. So the connection is
// taken off the backlog and watched until the message is in it.
int message_waits(int listen_fd)
{
	struct pollfd p = {listen_fd, POLLIN, 0};
	if (poll(&p, 1, 60000) != 1)
		return -1;
	int conn = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
	if (conn < 0)
		return -1;
	struct pollfd q = {conn, POLLIN, 0};
	if (poll(&q, 1, 60000) != 1) {
		close(conn);
		return -1;
	}
	return conn;
}

TEST(WindowMessages, APostThatWaitsReturnsOnceTheMessageIsTakenOrTheReceiverIsGone)
{
	char tmpl[] = "/tmp/win-message-XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	setenv("XDG_RUNTIME_DIR", tmpl, 1);

	plat::window_info me;
	me.pid = (uint32_t)getpid();
	me.id = 7;
	const struct {
		const char *receiver;
		bool listens;
		bool full; // its queue filled before the post
		std::function<bool(int)> act; // on the receiving thread; true when it closed the channel
		int timeout_ms;
		int expect;
	} cases[] = {
		{"takes the message", true, false,
		 [](int fd) {
			 plat::win_message m;
			 EXPECT_TRUE(plat::win_msg_receive(fd, &m, 60000));
			 EXPECT_EQ(m.msg, 0x523u);
			 EXPECT_EQ(m.window, 7u);
			 return false;
		 },
		 60000, 1},
		{"stops listening with the message unread", true, false,
		 [](int fd) {
			 int conn = message_waits(fd);
			 EXPECT_GE(conn, 0);
			 plat::win_msg_close(fd);
			 if (conn >= 0)
				 close(conn);
			 return true;
		 },
		 60000, 1},
		// A short wait: nobody will take it.
		{"does not read", true, false, [](int) { return false; }, 200, 0},
		{"does not read, its queue full", true, true, [](int) { return false; }, 200, -1},
		{"does not listen", false, false, [](int) { return false; }, 60000, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.receiver);
		int fd = c.listens ? plat::win_msg_listen() : -1;
		ASSERT_TRUE(!c.listens || fd >= 0);
		if (c.full) {
			// Posts until the queue takes no more; each waits in it.
			int posted = 0;
			while (posted < 1000 && plat::win_post_message(me, 0x400, 0, 0))
				posted++;
			ASSERT_LT(posted, 1000) << "the queue never filled";
			EXPECT_GT(posted, 0);
		}
		bool closed = false;
		std::thread receiver([&] { closed = c.act(fd); });
		EXPECT_EQ(plat::win_post_message_wait(me, 0x523, 0, 0, c.timeout_ms), c.expect);
		receiver.join();
		if (fd >= 0 && !closed)
			plat::win_msg_close(fd);
	}
	fs::remove_all(tmpl);
}

} // namespace
