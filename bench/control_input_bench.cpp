// Control messages to injected input on an X display of its own: how many
// absolute pointer moves a second one sender's messages become through the
// whole control path (dispatch, desktop of the sender's session, XTest),
// and with two senders of one player from two threads at once, against the
// floor measured in the same run: the same moves as plain input records
// sent one at a time to the same display. Five rounds, the three ways
// alternating; each prints moves a second and its ratio to the floor (the
// median of the rounds, lowest-highest beside it).
//
//   tolva-control-input-bench [moves a round]
#include "../tests/host/xvfb_display.h"
#include "../tests/unit/control_messages.h"
#include "control.h"

#include <desk.h>
#include <input.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double per_second(int n, clock_type::time_point since)
{
	return n / std::chrono::duration<double>(clock_type::now() - since).count();
}

double floor_rate(int n)
{
	auto t = clock_type::now();
	for (int i = 0; i < n; i++) {
		plat::input_record r = {};
		r.type = plat::INPUT_MOUSE;
		r.dx = (i * 97) % 65536;
		r.dy = (i * 389) % 65536;
		r.mouse_flags = plat::INPUT_MOUSE_MOVE | plat::INPUT_MOUSE_ABSOLUTE;
		uint32_t error;
		plat::input_send(&r, 1, &error);
	}
	return per_second(n, t);
}

void send_moves(control_sender *sender, int n, int from)
{
	control_slot *slot = control_slot_get(0);
	for (int i = 0; i < n; i++) {
		std::vector<uint8_t> m = control_messages::move(false, (from + i * 97) % 65536,
								(i * 389) % 65536);
		control_handle_message_from(slot, sender, m.data(), (int32_t)m.size());
	}
}

double one_sender(int n)
{
	control_sender s = {};
	s.member = 1;
	auto t = clock_type::now();
	send_moves(&s, n, 0);
	double rate = per_second(n, t);
	control_sender_release(&s);
	return rate;
}

double two_senders(int n)
{
	control_sender a = {}, b = {};
	a.member = b.member = 1;
	auto t = clock_type::now();
	std::thread ta(send_moves, &a, n / 2, 0), tb(send_moves, &b, n / 2, 32768);
	ta.join();
	tb.join();
	double rate = per_second(n / 2 * 2, t);
	control_sender_release(&a);
	control_sender_release(&b);
	return rate;
}

} // namespace

int main(int argc, char **argv)
{
	int n = argc > 1 ? atoi(argv[1]) : 5000;
	xvfb_display x("1280x720x24");
	if (x.name.empty()) {
		fprintf(stderr, "no Xvfb\n");
		return 1;
	}
	setenv("DISPLAY", x.name.c_str(), 1);
	control_init();
	const int rounds = 5;
	std::vector<double> floor, one, two, one_ratio, two_ratio;
	floor_rate(n / 10); // warm-up
	one_sender(n / 10);
	for (int r = 0; r < rounds; r++) {
		floor.push_back(floor_rate(n));
		one.push_back(one_sender(n));
		two.push_back(two_senders(n));
		one_ratio.push_back(one.back() / floor.back());
		two_ratio.push_back(two.back() / floor.back());
	}
	control_cleanup();
	auto median = [](std::vector<double> v) {
		std::sort(v.begin(), v.end());
		return v[v.size() / 2];
	};
	auto range = [](const std::vector<double> &v) {
		auto [lo, hi] = std::minmax_element(v.begin(), v.end());
		return std::make_pair(*lo, *hi);
	};
	printf("moves a second (median of %d rounds of %d):\n", rounds, n);
	printf("  plain input records (floor)  %9.0f\n", median(floor));
	auto [l1, h1] = range(one_ratio);
	auto [l2, h2] = range(two_ratio);
	printf("  one sender's messages        %9.0f  ratio %.2f (%.2f-%.2f)\n", median(one),
	       median(one_ratio), l1, h1);
	printf("  two senders at once          %9.0f  ratio %.2f (%.2f-%.2f)\n", median(two),
	       median(two_ratio), l2, h2);
	return 0;
}
