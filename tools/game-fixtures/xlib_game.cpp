/* A stand-in for an older game written on plain Xlib: a 640x360 top-level
 * window filled with one colour (RRGGBB after --color, else D0D020), titled
 * "xlib game", that carries no _NET_WM_PID (no window-manager properties at
 * all). While a file named like the program with ".hold" added exists, the
 * window is not shown yet: the game runs without a window until a test
 * removes that file. Runs until killed. */
#include <X11/Xlib.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	unsigned long color = 0xD0D020;
	for (int i = 1; i + 1 < argc; i++)
		if (strcmp(argv[i], "--color") == 0)
			color = strtoul(argv[++i], nullptr, 16);
	char hold[4096 + 8] = "";
	ssize_t n = readlink("/proc/self/exe", hold, 4096);
	if (n > 0)
		memcpy(hold + n, ".hold", 6);
	Display *dpy = XOpenDisplay(nullptr);
	if (!dpy) {
		fprintf(stderr, "xlib-game: no X display\n");
		return 1;
	}
	Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 640, 360, 0, 0, color);
	XStoreName(dpy, w, "xlib game");
	while (hold[0] && access(hold, F_OK) == 0)
		usleep(50 * 1000);
	XMapWindow(dpy, w);
	XFlush(dpy);
	XEvent e;
	for (;;)
		XNextEvent(dpy, &e);
}
