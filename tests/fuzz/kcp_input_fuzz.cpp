// The KCP engine under arbitrary datagrams from its peer, between clock
// ticks, with messages of its own in flight: it never reads or writes
// outside its buffers, frees all it took, and what it reports holds
// (return codes, message sizes, the next clock time).
//
// Input: a settings byte (stream mode, quick settings, a small window, a
// small mtu, pacing; the rest moves the clock), then records of [clock
// step][length lo][length hi] followed by that many bytes of one datagram.
#include "kcp.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int count_output(const char *buf, int len, KcpControlBlock *kcp, void *user)
{
	if (len <= 0 || !buf)
		abort();
	++*static_cast<long *>(user);
	return len;
}

void drain(KcpControlBlock *kcp)
{
	for (int i = 0; i < 300; i++) {
		int size = kcp_peek_size(kcp);
		if (size < 0)
			return;
		// Exactly the announced size, so that any overrun is caught.
		std::vector<char> buf(size ? size : 1);
		// A length of 0 cannot ask for a peek: only longer messages are peeked.
		if (size > 0 && kcp_recv(kcp, buf.data(), size - 1) != -3)
			abort();
		if (size > 0 && (kcp_recv(kcp, buf.data(), -size) != size || kcp_peek_size(kcp) != size))
			abort();
		if (kcp_recv(kcp, buf.data(), size) != size)
			abort();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	long outputs = 0;
	KcpControlBlock *kcp = kcp_create(0, &outputs);
	if (!kcp)
		return 0;
	kcp_set_output(kcp, count_output);
	uint8_t settings = data[0];
	kcp->stream = settings & 1;
	if (settings & 2) {
		kcp_set_nodelay(kcp, 2, 10, 1, 1);
		kcp->rx_minrto = 10;
	}
	if (settings & 4)
		kcp_set_window(kcp, 8, 128);
	if (settings & 8)
		kcp_set_mtu(kcp, 200);
	// A paced sender measures rates and round trips from what the peer says.
	if ((settings & 16) && kcp_set_pacing(kcp, 1) != 0)
		abort();

	static char payload[5000];
	for (int len : {100, 5000, 0, 1400})
		if (kcp_send(kcp, payload, len) != 0)
			abort();

	// Clock near the wrap of 32 bits.
	uint32_t now = 0xFFFFFF00u + (settings >> 4) * 16;
	kcp_update(kcp, now);
	size_t off = 1;
	while (off + 3 <= size) {
		uint32_t step = data[off];
		size_t len = data[off + 1] | (size_t)data[off + 2] << 8;
		off += 3;
		len = len < size - off ? len : size - off;
		// Its own copy: a read past the datagram is caught.
		std::vector<char> datagram(data + off, data + off + len);
		off += len;
		int rc = kcp_input(kcp, datagram.data(), (long)datagram.size());
		if (rc > 0 || rc < -4)
			abort();
		if (len >= 4 && kcp_get_conv(datagram.data()) != 0 && rc == 0)
			abort();
		now += step;
		kcp_update(kcp, now);
		int32_t wait = (int32_t)(kcp_check(kcp, now) - now);
		if (wait < 1 || wait > (int32_t)(kcp->interval > 10 ? kcp->interval : 10))
			abort();
		drain(kcp);
		if (kcp_wait_send(kcp) < 0 || kcp->nrcv_que > kcp->rcv_wnd)
			abort();
		int room = kcp_send_room(kcp);
		if (room < 0 || room > (int)kcp->snd_wnd)
			abort();
	}
	kcp_release(kcp);
	return 0;
}
