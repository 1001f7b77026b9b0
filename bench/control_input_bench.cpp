// Control messages to injected input on X displays of its own.
//
// First, how many absolute pointer moves a second one sender's messages
// become through the whole control path (dispatch, desktop of the sender's
// session, the display's queue, XTest), and with two senders of one player
// from two threads at once, against the floor measured in the same run: the
// same moves as plain input records sent one at a time to the same display.
// Each run ends once the display has taken everything (plat::input_flush).
// Five rounds, the three ways alternating; each prints moves a second and
// its ratio to the floor (the median of the rounds, lowest-highest beside
// it).
//
// Then two displays at once, as the owner's and a guest's: the owner's
// sender floods its display through the control path while another sender
// floods the second display with plain records. The rate the owner's
// display takes (pointer motions a client of it sees, a second) is measured
// for `seconds` with nothing grabbed, then for `seconds` while a client of
// the second display holds a server grab; the ratio of the two is printed
// (the goal: at least 0.5). Once the grab ends, the time the second
// display's last move takes to arrive. Last, the lag: the owner's sender
// floods for 2 s and stops; the time until its last move stands on its
// display, beside the goal of 1 s.
//
//   tolva-control-input-bench [moves a round] [seconds]
#include "../tests/host/xvfb_display.h"
#include "../tests/unit/control_messages.h"
#include "control.h"

#include <desk.h>
#include <input.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point since)
{
	return std::chrono::duration<double>(clock_type::now() - since).count();
}

double per_second(int n, clock_type::time_point since)
{
	return n / seconds_since(since);
}

plat::input_record absolute_move(int x, int y)
{
	plat::input_record r = {};
	r.type = plat::INPUT_MOUSE;
	r.dx = x;
	r.dy = y;
	r.mouse_flags = plat::INPUT_MOUSE_MOVE | plat::INPUT_MOUSE_ABSOLUTE;
	return r;
}

double floor_rate(int n)
{
	auto t = clock_type::now();
	for (int i = 0; i < n; i++) {
		plat::input_record r = absolute_move((i * 97) % 65536, (i * 389) % 65536);
		uint32_t error;
		plat::input_send(&r, 1, &error);
		plat::input_flush();
	}
	return per_second(n, t);
}

void send_move(control_sender *sender, int x, int y)
{
	std::vector<uint8_t> m = control_messages::move(false, x, y);
	control_handle_message_from(control_slot_get(0), sender, m.data(), (int32_t)m.size());
}

void send_moves(control_sender *sender, int n, int from)
{
	for (int i = 0; i < n; i++)
		send_move(sender, (from + i * 97) % 65536, (i * 389) % 65536);
}

double one_sender(int n)
{
	control_sender s = {};
	s.member = 1;
	auto t = clock_type::now();
	send_moves(&s, n, 0);
	plat::input_flush();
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
	plat::input_flush();
	double rate = per_second(n / 2 * 2, t);
	control_sender_release(&a);
	control_sender_release(&b);
	return rate;
}

// Counts the pointer motions a display shows, as a client of it sees them.
struct motion_counter {
	Display *d;
	std::atomic<bool> running{true};
	std::atomic<long> seen{0};
	std::thread thread;

	explicit motion_counter(const char *name) : d(XOpenDisplay(name))
	{
		XSelectInput(d, DefaultRootWindow(d), PointerMotionMask);
		XSync(d, False);
		thread = std::thread([this] {
			while (running) {
				while (XPending(d)) {
					XEvent e;
					XNextEvent(d, &e);
					seen += e.type == MotionNotify;
				}
				struct pollfd p = {ConnectionNumber(d), POLLIN, 0};
				poll(&p, 1, 20);
			}
		});
	}
	~motion_counter()
	{
		running = false;
		thread.join();
		XCloseDisplay(d);
	}
	// Motions seen during `s` seconds, a second.
	double rate_over(double s)
	{
		long before = seen;
		auto t = clock_type::now();
		std::this_thread::sleep_for(std::chrono::duration<double>(s));
		return (seen - before) / seconds_since(t);
	}
};

// Where a display's pointer is (a connection of its own).
struct pointer_watch {
	Display *d;
	explicit pointer_watch(const char *name) : d(XOpenDisplay(name)) {}
	~pointer_watch() { XCloseDisplay(d); }
	bool at(int px, int py)
	{
		Window root, child;
		int x, y, wx, wy;
		unsigned mask;
		XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
		return x == px && y == py;
	}
	// Seconds until the pointer stands at (px, py); -1 after 30 s.
	double wait_for(int px, int py)
	{
		auto t = clock_type::now();
		while (!at(px, py))
			if (seconds_since(t) > 30)
				return -1;
		return seconds_since(t);
	}
};

// Pixels of an absolute position on a display of w x h.
int pixel(int v, int size)
{
	return (int)(((int64_t)v * size + 32768) >> 16);
}

// A sender flooding until told to stop; its last position is kept.
struct flood {
	std::atomic<bool> running{true};
	std::atomic<long> sent{0};
	int last_x = 0, last_y = 0;
	std::thread thread;

	template <class Send> explicit flood(Send send)
	{
		thread = std::thread([this, send] {
			for (long i = 0; running; i++) {
				int x = 1000 + (int)((i * 97) % 60000), y = 1000 + (int)((i * 389) % 60000);
				send(x, y);
				last_x = x;
				last_y = y;
				sent++;
			}
		});
	}
	void stop()
	{
		running = false;
		thread.join();
	}
};

void two_displays(const xvfb_display &owner_x, const xvfb_display &guest_x, double seconds)
{
	plat::desk_define("bench-guest", guest_x.name);
	control_sender owner = {};
	owner.member = 1;
	motion_counter owner_motions(owner_x.name.c_str());
	pointer_watch guest_pointer(guest_x.name.c_str()), owner_pointer(owner_x.name.c_str());

	flood owner_flood([&](int x, int y) { send_move(&owner, x, y); });
	flood guest_flood([](int x, int y) {
		plat::desk_thread_scope there("bench-guest");
		plat::input_record r = absolute_move(x, y);
		uint32_t error;
		plat::input_send(&r, 1, &error);
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	double before = owner_motions.rate_over(seconds);
	Display *grabber = XOpenDisplay(guest_x.name.c_str());
	XGrabServer(grabber);
	XSync(grabber, False);
	double grabbed = owner_motions.rate_over(seconds);
	XUngrabServer(grabber);
	XSync(grabber, False);
	auto ungrabbed = clock_type::now();
	guest_flood.stop();
	double guest_resumed = guest_pointer.wait_for(pixel(guest_flood.last_x, 640),
						      pixel(guest_flood.last_y, 480));
	double after_ungrab = seconds_since(ungrabbed);
	XCloseDisplay(grabber);
	owner_flood.stop();
	owner_pointer.wait_for(pixel(owner_flood.last_x, 1280), pixel(owner_flood.last_y, 720));
	printf("two displays, both flooded (%.0f s each):\n", seconds);
	printf("  owner's display, nothing grabbed   %9.0f motions a second\n", before);
	printf("  owner's display, the other grabbed %9.0f motions a second  ratio %.2f "
	       "(goal >= 0.50)\n",
	       grabbed, grabbed / before);
	printf("  the grabbed display's last move arrived %.3f s after the grab ended "
	       "(%.3f s with its sender's stop)\n",
	       guest_resumed < 0 ? -1 : after_ungrab, guest_resumed);

	// The lag after a 2 s flood.
	flood lag_flood([&](int x, int y) { send_move(&owner, x, y); });
	std::this_thread::sleep_for(std::chrono::seconds(2));
	lag_flood.stop();
	auto stopped = clock_type::now();
	double lag = owner_pointer.wait_for(pixel(lag_flood.last_x, 1280),
					    pixel(lag_flood.last_y, 720));
	(void)stopped;
	printf("  a 2 s flood of %ld moves (%.0f a second): its last move arrived %.3f s after "
	       "it stopped, ratio %.2f to the goal of 1 s\n",
	       lag_flood.sent.load(), lag_flood.sent / 2.0, lag, lag / 1.0);

	// The same with keys and buttons between the moves (five moves, a key
	// down and up, a button down and up), as plain records: these are never
	// joined, so the display's queue fills up to its bound, beyond which
	// records are refused.
	std::atomic<long> refused{0};
	flood mixed([&](int x, int y) {
		static thread_local long i = 0;
		plat::input_record r = absolute_move(x, y);
		switch (i++ % 9) {
		case 5:
		case 6:
			r = {};
			r.type = plat::INPUT_KEYBOARD;
			r.vk = 0x4F;
			r.key_flags = i % 9 == 7 ? plat::INPUT_KEY_UP : 0;
			break;
		case 7:
		case 8:
			r.mouse_flags = i % 9 == 8 ? plat::INPUT_MOUSE_LEFT_DOWN : plat::INPUT_MOUSE_LEFT_UP;
			break;
		}
		uint32_t error;
		if (plat::input_send(&r, 1, &error) != 1)
			refused++;
	});
	std::this_thread::sleep_for(std::chrono::seconds(2));
	mixed.stop();
	double mixed_lag = owner_pointer.wait_for(pixel(mixed.last_x, 1280), pixel(mixed.last_y, 720));
	printf("  a 2 s flood of %ld records, 4 in 9 keys and buttons (%.0f a second, %ld refused "
	       "while the display was behind): its last move arrived %.3f s after it stopped, "
	       "ratio %.2f to the goal of 1 s\n",
	       mixed.sent.load(), mixed.sent / 2.0, refused.load(), mixed_lag, mixed_lag / 1.0);
	control_sender_release(&owner);
	plat::desk_define("bench-guest", "");
}

} // namespace

int main(int argc, char **argv)
{
	int n = argc > 1 ? atoi(argv[1]) : 5000;
	double seconds = argc > 2 ? atof(argv[2]) : 3;
	xvfb_display x("1280x720x24"), guest_x("640x480x24");
	if (x.name.empty() || guest_x.name.empty()) {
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
	fflush(stdout);
	two_displays(x, guest_x, seconds);
	control_cleanup();
	return 0;
}
